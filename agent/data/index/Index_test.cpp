/*
 * Tests CIndex against the fixture's in-memory target, whose files map, chunk sizes and forced
 * results stand in for storage. The tests cover record paths, the exact bytes of a record, how
 * strictly fields are parsed, names holding lone surrogates, the filtering and order of listings,
 * short reads and writes, and logged folder failures. They also make full round trips through an
 * unfiltered pipe, a per-file "xor" pipe and a many-to-one "pack" pipe. Results are compared as
 * raw numbers: 0 for success, 1 for an unreadable record, 3 for a missing one and 6 for an empty
 * path.
 */
#include "agent/data/index/Index.h"

#include <gtest/gtest.h>

#include "agent/data/filters/testing/FiltersFixture.h"

namespace {

class IndexTest : public filterstest::FiltersFixture {
 protected:
  static CFileAttributes Sample() {
    // The arguments run Creation, LastAccess, Modification, Size, Type, Mask. This gives both int
    // limits, a size above 32 bits and a custom text that needs XML escaping. The minimum is
    // written as -2147483647 - 1 because the literal 2147483648 does not fit an int.
    CFileAttributes attributes(-5, 0x7fffffff, -2147483647 - 1, (1ull << 40) + 3, 128, 15);
    attributes.CustomAttr = L"c\u00e4 <&>";
    return attributes;
  }
  static void ExpectSame(const CFileAttributes& expected, const CFileAttributes& got) {
    EXPECT_EQ(expected.Creation, got.Creation);
    EXPECT_EQ(expected.LastAccess, got.LastAccess);
    EXPECT_EQ(expected.Modification, got.Modification);
    EXPECT_EQ(expected.Size, got.Size);
    EXPECT_EQ(expected.Type, got.Type);
    EXPECT_EQ(expected.Mask, got.Mask);
    EXPECT_EQ(expected.CustomAttr, got.CustomAttr);
  }
  // A record with no byte-order mark and no whitespace, so that only the field under test changes.
  static std::string Record(const std::string& am, const std::string& ca, const std::string& cr = "1") {
    return "<?xml version=\"1.0\"?><item><nm>a</nm><tp>128</tp><sz>1</sz><cr>" + cr +
           "</cr><la>2</la><mo>3</mo><am>" + am + "</am><ca>" + ca + "</ca></item>";
  }
  std::vector<std::wstring> Names(const std::list<CFileInfo>& entries) {
    std::vector<std::wstring> names;
    for (const CFileInfo& entry : entries) names.push_back(entry.Name);
    return names;
  }
  // Stores, lists and reads back three items through `pipe`.
  void RoundTrip(zr::CFiltersPipe& pipe) {
    zr::CIndex index(&log_, &pipe);
    const CFileAttributes sample = Sample();
    ASSERT_EQ(0, index.SetElementAttributes(L"vault\\docs\\b.txt", sample));
    ASSERT_EQ(0, index.SetElementAttributes(L"vault\\docs\\\u00e9t\u00e9", sample));
    ASSERT_EQ(0, index.CreateFolder(L"vault\\docs\\sub"));
    CFileAttributes folder;
    folder.Type = CFileAttributes::kTypeDirectory;
    // The folder's own record is written after its index folder exists.
    ASSERT_EQ(0, index.SetElementAttributes(L"vault\\docs\\sub", folder));
    CFileAttributes got;
    ASSERT_EQ(0, index.GetElementAttributes(L"vault\\docs\\b.txt", got));
    ExpectSame(sample, got);
    EXPECT_EQ(3, index.GetElementAttributes(L"vault\\docs\\none", got));
    std::list<CFileInfo> entries;
    ASSERT_EQ(0, index.GetListing(L"vault\\docs", entries));
    // The folder "sub" comes before the files, and é sorts after b. entries.back() is therefore
    // the accented file with the sample's attributes.
    EXPECT_EQ((std::vector<std::wstring>{L"sub", L"b.txt", L"\u00e9t\u00e9"}), Names(entries));
    ExpectSame(sample, entries.back().Attrs);
    EXPECT_EQ(0, index.DeleteFile(L"vault\\docs\\b.txt"));
    EXPECT_EQ(6, index.DeleteFile(L""));
  }
};

TEST_F(IndexTest, RecordPaths) {
  EXPECT_EQ(L"docs\\.i\\a.txt.i", zr::CIndex::RecordPathOf(L"docs\\a.txt"));
  EXPECT_EQ(L".i\\a.txt.i", zr::CIndex::RecordPathOf(L"a.txt"));
  // A trailing backslash gives an empty name, whose record lands at the index folder's own ".i"
  // entry.
  EXPECT_EQ(L"docs\\.i\\.i", zr::CIndex::RecordPathOf(L"docs\\"));
}

TEST_F(IndexTest, RecordIsByteExact) {
  auto pipe = MakePipe({}, L"index", true);
  zr::CIndex index(&log_, pipe.get());
  CFileAttributes attributes(-1, 2, 3, 4294967296ull, 128, 9);
  ASSERT_EQ(0, index.SetElementAttributes(L"docs\\a.txt", attributes));
  // A byte-order mark, tab indentation and one field per line. The full 4294967296 shows that the
  // size is not cut to 32 bits.
  EXPECT_EQ(std::string("\xef\xbb\xbf<?xml version=\"1.0\"?>\n<item>\n\t<nm>a.txt</nm>\n\t<tp>128</tp>\n"
                        "\t<sz>4294967296</sz>\n\t<cr>-1</cr>\n\t<la>2</la>\n\t<mo>3</mo>\n\t<am>9</am>\n"
                        "\t<ca></ca>\n</item>\n"),
            target_.files[L"docs\\.i\\a.txt.i"]);
  EXPECT_TRUE(target_.IsFolder(L"docs\\.i"));
}

TEST_F(IndexTest, FieldsDecideWhetherARecordIsReadable) {
  auto pipe = MakePipe({}, L"index", true);
  zr::CIndex index(&log_, pipe.get());
  CFileAttributes attributes;
  // An empty ca field is accepted, but an empty or non-numeric am field makes the record
  // unreadable.
  target_.files[L".i\\a.i"] = Record("7", "");
  ASSERT_EQ(0, index.GetElementAttributes(L"a", attributes));
  EXPECT_EQ(L"", attributes.CustomAttr);
  EXPECT_EQ(7u, attributes.Mask);
  target_.files[L".i\\a.i"] = Record("", "x");
  EXPECT_EQ(1, index.GetElementAttributes(L"a", attributes));
  target_.files[L".i\\a.i"] = Record("seven", "x");
  EXPECT_EQ(1, index.GetElementAttributes(L"a", attributes));
  target_.files[L".i\\a.i"] = "not xml";
  EXPECT_EQ(1, index.GetElementAttributes(L"a", attributes));
  EXPECT_EQ(3, index.GetElementAttributes(L"b", attributes));
}

TEST_F(IndexTest, NumbersMustBeWhollyDecimal) {
  auto pipe = MakePipe({}, L"index", true);
  zr::CIndex index(&log_, pipe.get());
  for (const std::string bad :
       {"-21474\xff\xff"
        "83648",
        "12\xed\xa0\x80", "12\xc3", " 12", "+12", "12 ", "--12", "-", "0x12", "2147483648"}) {
    // The bad value goes into cr, an int field. The last case, 2147483648, is one past its
    // maximum.
    target_.files[L".i\\a.i"] = Record("7", "", bad);
    CFileAttributes attributes;
    attributes.Creation = 99;
    EXPECT_EQ(1, index.GetElementAttributes(L"a", attributes)) << bad;
    // A refused field leaves the caller's value untouched.
    EXPECT_EQ(99, attributes.Creation) << bad;
  }
  target_.files[L".i\\a.i"] = Record("7", "", "-2147483648");
  CFileAttributes attributes;
  ASSERT_EQ(0, index.GetElementAttributes(L"a", attributes));
  // The lower bound is inclusive: INT_MIN itself reads back.
  EXPECT_EQ(-2147483647 - 1, attributes.Creation);
}

// The unsigned fields take no sign: a conversion that allowed one would
// read "-1" as the largest value, and "-0" or "-18446744073709551615" as
// small ones that fit.
TEST_F(IndexTest, UnsignedFieldsRefuseAMinusSign) {
  auto pipe = MakePipe({}, L"index", true);
  zr::CIndex index(&log_, pipe.get());
  const std::string good = Record("7", "");
  for (const std::string field : {"tp", "sz", "am"}) {
    const std::string open = "<" + field + ">";
    // Splices each value between the field's tags, keeping the rest of a good record.
    const size_t from = good.find(open) + open.size();
    const size_t to = good.find("</" + field + ">");
    for (const std::string value : {"-1", "-0", "-18446744073709551615"}) {
      target_.files[L".i\\a.i"] = good.substr(0, from) + value + good.substr(to);
      CFileAttributes attributes;
      EXPECT_EQ(1, index.GetElementAttributes(L"a", attributes)) << field << " " << value;
    }
  }
}

TEST_F(IndexTest, RecordsOfNamesWithLoneSurrogatesReadBack) {
  auto pipe = MakePipe({}, L"index", true);
  zr::CIndex index(&log_, pipe.get());
  const std::wstring high(1, static_cast<wchar_t>(0xD800));
  const std::wstring low(1, static_cast<wchar_t>(0xDFFF));
  CFileAttributes attributes = Sample();
  attributes.CustomAttr = L"x" + low + L"y" + high;
  ASSERT_EQ(0, index.SetElementAttributes(L"docs\\" + high, attributes));
  // The record keeps the lone surrogate's three-byte form instead of a replacement character, so
  // the name reads back unchanged.
  EXPECT_NE(std::string::npos, target_.files[L"docs\\.i\\" + high + L".i"].find("<nm>\xed\xa0\x80</nm>"));
  CFileAttributes got;
  ASSERT_EQ(0, index.GetElementAttributes(L"docs\\" + high, got));
  ExpectSame(attributes, got);
  std::list<CFileInfo> entries;
  ASSERT_EQ(0, index.GetListing(L"docs", entries));
  EXPECT_EQ(std::vector<std::wstring>{high}, Names(entries));
}

TEST_F(IndexTest, ListingDropsIndexFolderEntriesAndUnreadableRecords) {
  auto pipe = MakePipe({}, L"index", true);
  zr::CIndex index(&log_, pipe.get());
  target_.files[L".i\\b.txt.i"] = Record("1", "");
  target_.files[L".i\\A.txt.i"] = Record("2", "");
  // "<item/>" lacks every field and is dropped from the listing. ".i\\.i" is the entry of an empty
  // name and is not listed either.
  target_.files[L".i\\bad.i"] = "<item/>";
  target_.files[L".i\\.i"] = Record("3", "");
  std::list<CFileInfo> entries;
  ASSERT_EQ(0, index.GetListing(L"", entries));
  ASSERT_EQ((std::vector<std::wstring>{L"A.txt", L"b.txt"}), Names(entries));
  // Each entry carries the attributes of its own record: A.txt holds mask 2.
  EXPECT_EQ(2u, entries.front().Attrs.Mask);
  EXPECT_EQ(3, index.GetListing(L"nowhere", entries));
}

TEST_F(IndexTest, LongRecordsShortReadsAndShortWrites) {
  auto pipe = MakePipe({}, L"index", true);
  zr::CIndex index(&log_, pipe.get());
  CFileAttributes attributes = Sample();
  // 3000 two-byte characters make more than 6000 bytes, so with a 10-byte write chunk the save
  // needs hundreds of partial writes.
  attributes.CustomAttr = std::wstring(3000, L'\u00fc');
  target_.SetWriteChunk(10);
  ASSERT_EQ(0, index.SetElementAttributes(L"long", attributes));
  EXPECT_GT(target_.files[L".i\\long.i"].size(), 6000u);
  // Reads arrive 100 bytes at a time, so loading has to join many pieces.
  target_.SetReadChunk(100);
  CFileAttributes got;
  ASSERT_EQ(0, index.GetElementAttributes(L"long", got));
  ExpectSame(attributes, got);
  // A target that takes nothing and says 0 would loop for ever.
  target_.SetResult("WriteFile", 0);
  EXPECT_EQ(1, index.SetElementAttributes(L"stuck", attributes));
  // A target that delivers nothing and says 0 ends the read.
  target_.SetResult("ReadFile", 0);
  EXPECT_EQ(1, index.GetElementAttributes(L"long", got));
}

TEST_F(IndexTest, FolderFailuresAreLogged) {
  auto pipe = MakePipe({}, L"index", true);
  zr::CIndex index(&log_, pipe.get());
  // The forced error passes through both calls unchanged. Together the two calls leave exactly one
  // line of each message.
  target_.SetResult("CreateFolder", 7);
  EXPECT_EQ(7, index.SetElementAttributes(L"d\\a", Sample()));
  EXPECT_EQ(7, index.CreateFolder(L"d"));
  EXPECT_EQ(1, CountLines(LogEvent::Error, L"Can't create index folder"));
  EXPECT_EQ(1, CountLines(LogEvent::Error, L"Can't create index directory"));
}

TEST_F(IndexTest, RoundTripsWithoutFilters) {
  auto pipe = MakePipe({}, L"index", true);
  RoundTrip(*pipe);
}

TEST_F(IndexTest, RoundTripsOverThePerFilePipe) {
  auto pipe = MakePipe({L"xor"}, L"index", true);
  RoundTrip(*pipe);
  // The per-file filter stores each record under its own name with ".z" appended.
  EXPECT_EQ(1u, target_.files.count(L"vault\\docs\\.i\\\u00e9t\u00e9.i.z"));
}

TEST_F(IndexTest, RoundTripsOverTheManyToOnePipe) {
  {
    auto pipe = MakePipe({L"pack"}, L"index", true);
    ASSERT_EQ(0, pipe->SetRoot(L"vault"));
    RoundTrip(*pipe);
    ASSERT_EQ(0, pipe->CommitTransaction());
  }
  // All records of the many-to-one pipe end up in a single pack file under the root.
  ASSERT_EQ(1u, target_.files.count(L"vault\\index.pk"));
  auto pipe = MakePipe({L"pack"}, L"index", true);
  ASSERT_EQ(0, pipe->SetRoot(L"vault"));
  zr::CIndex index(&log_, pipe.get());
  CFileAttributes got;
  ASSERT_EQ(0, index.GetElementAttributes(L"vault\\docs\\\u00e9t\u00e9", got));
  ExpectSame(Sample(), got);
}

}  // namespace
