// The resource manifest reader, forwards and backwards.
#include <toolbox/update_lib/resource_manifest.h>

#include "support.h"

using namespace toolbox_test;

namespace {

// Thirty-two hex digits give the 16 hash bytes of a file line. The length matters: a line with 31
// digits is skipped by the reader, so shortening this would drop the file entry from the expected
// walks.
const char* kHash = "00112233445566778899aabbccddeeff";

// Holds its own copy of an entry's type, name and size, so a whole walk can be compared as a
// vector. The hash is left out and so takes no part in those comparisons.
struct Seen {
    ResourceManifestEntryType type;
    std::string name;
    uint32_t size;
    bool operator==(const Seen& o) const {
        return type == o.type && name == o.name && size == o.size;
    }
};

// Lets the test framework print a differing entry as readable text instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
    return os << int(s.type) << ":" << s.name << ":" << s.size;
}

class ResourceManifest : public CardTest {
  protected:
    // Overwrites the member without freeing it, so a test that opens a second manifest must free
    // the first reader beforehand.
    ResourceManifestReader* open(const std::string& text) {
        host_storage_put(card, "/ext/Manifest", text);
        reader = resource_manifest_reader_alloc(card);
        EXPECT_TRUE(resource_manifest_reader_open(reader, "/ext/Manifest"));
        return reader;
    }
    // The reader was allocated on the card, so it goes first; the base class frees the card.
    void TearDown() override {
        if (reader) resource_manifest_reader_free(reader);
        CardTest::TearDown();
    }
    // Walks until the reader returns null, which leaves it past the last entry; backward() relies
    // on that position to start with the last one.
    std::vector<Seen> forward() {
        std::vector<Seen> out;
        while (ResourceManifestEntry* e = resource_manifest_reader_next(reader)) {
            out.push_back({e->type, toka_string_get_cstr(e->name), e->size});
        }
        return out;
    }
    std::vector<Seen> backward() {
        std::vector<Seen> out;
        while (ResourceManifestEntry* e = resource_manifest_reader_previous(reader)) {
            out.push_back({e->type, toka_string_get_cstr(e->name), e->size});
        }
        return out;
    }
    ResourceManifestReader* reader = nullptr;
};

// The entries that manifest_text() spells out, in the same order. The size is 0 for each kind
// except the file.
const std::vector<Seen> kEntries = {
    {ResourceManifestEntryTypeVersion, "1", 0},
    {ResourceManifestEntryTypeTimestamp, "1700000000", 0},
    {ResourceManifestEntryTypeDirectory, "apps", 0},
    {ResourceManifestEntryTypeFile, "apps/a.txt", 123},
};

std::string manifest_text(const std::string& eol) {
    return "V:1" + eol + "T:1700000000" + eol + "D:apps" + eol + "F:" + kHash + ":123:apps/a.txt" +
           eol;
}

}  // namespace

TEST_F(ResourceManifest, ForwardThenBackwardFromTheEnd) {
    for (const std::string eol : {"\n", "\r\n"}) {
        if (reader) resource_manifest_reader_free(reader);
        open(manifest_text(eol));
        EXPECT_EQ(forward(), kEntries);
        // After the forward walk has returned null, the first step back yields the last entry
        // itself, so the expected list is the full one reversed.
        std::vector<Seen> reversed(kEntries.rbegin(), kEntries.rend());
        EXPECT_EQ(backward(), reversed) << "eol " << eol.size();
        EXPECT_EQ(resource_manifest_reader_previous(reader), nullptr);
    }
}

TEST_F(ResourceManifest, FileLineFieldsAndHash) {
    // Covers upper-case digits, a space before the size, and colons in the name: the text after
    // the third colon is taken whole.
    open(std::string("F:") + "00112233445566778899AABBCCDDEEFF" + ": 77:dir/with:colons.txt\n");
    ResourceManifestEntry* e = resource_manifest_reader_next(reader);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(toka_string_get_cstr(e->name), std::string("dir/with:colons.txt"));
    EXPECT_EQ(e->size, 77u);
    EXPECT_EQ(e->hash[0], 0x00);
    // Byte 10 comes from digits 20 and 21, the pair "AA".
    EXPECT_EQ(e->hash[10], 0xAA);
    EXPECT_EQ(e->hash[15], 0xFF);
    EXPECT_EQ(resource_manifest_reader_next(reader), nullptr);
}

TEST_F(ResourceManifest, MalformedLinesAreSkippedAndABadSizeEndsTheWalk) {
    std::string hash31(31, 'a');
    // The short hash and the file line without a name are passed over and the walk goes on to
    // "second". The size "big" ends it, so "never" is not reported.
    open("  \n\tD:first \r\n# comment\nX:unknown\nF:" + hash31 + ":1:short.txt\nF:" + kHash +
         ":1\nD:second\nF:" + kHash + ":big:x.txt\nD:never\n");
    auto seen = forward();
    EXPECT_EQ(seen, (std::vector<Seen>{{ResourceManifestEntryTypeDirectory, "first", 0},
                                       {ResourceManifestEntryTypeDirectory, "second", 0}}));
}

TEST_F(ResourceManifest, BackwardSkipsBlankAndForeignLinesAndAlwaysMovesBack) {
    open("V:1\n\n\nD:a\n# note\n\nD:b\n\n");
    EXPECT_EQ(forward().size(), 3u);
    EXPECT_EQ(backward(), (std::vector<Seen>{{ResourceManifestEntryTypeDirectory, "b", 0},
                                             {ResourceManifestEntryTypeDirectory, "a", 0},
                                             {ResourceManifestEntryTypeVersion, "1", 0}}));
    // Without a final line feed.
    resource_manifest_reader_free(reader);
    // The last line ends at the end of the file and must still be found in both directions.
    open("D:x\nD:y");
    EXPECT_EQ(forward().size(), 2u);
    EXPECT_EQ(backward().size(), 2u);
}

TEST_F(ResourceManifest, BackwardBeforeAnyForwardReadAndAfterRewind) {
    open(manifest_text("\n"));
    EXPECT_EQ(resource_manifest_reader_previous(reader), nullptr);
    ResourceManifestEntry* e = resource_manifest_reader_next(reader);
    ASSERT_NE(e, nullptr);
    e = resource_manifest_reader_next(reader);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->type, ResourceManifestEntryTypeTimestamp);
    // Version and timestamp have been read, so stepping back gives the version: the entry before
    // the one returned last, not that one again.
    e = resource_manifest_reader_previous(reader);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->type, ResourceManifestEntryTypeVersion);
    // Forward again continues after the entry returned last.
    e = resource_manifest_reader_next(reader);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->type, ResourceManifestEntryTypeTimestamp);
    ASSERT_TRUE(resource_manifest_rewind(reader));
    // Rewinding also forgets the entry returned last, so there is nothing to step back to.
    EXPECT_EQ(resource_manifest_reader_previous(reader), nullptr);
    EXPECT_EQ(forward(), kEntries);
}

TEST_F(ResourceManifest, MissingFileAndUnsafePaths) {
    // Uses its own reader because open() expects success; it has to be freed here, as TearDown()
    // only knows the member.
    ResourceManifestReader* r = resource_manifest_reader_alloc(card);
    EXPECT_FALSE(resource_manifest_reader_open(r, "/ext/Manifest"));
    resource_manifest_reader_free(r);
    // Two dots inside a longer component are accepted; a component that is exactly ".." is
    // refused, and so is an empty path.
    EXPECT_TRUE(resource_manifest_path_is_safe("apps/a..b/c"));
    EXPECT_FALSE(resource_manifest_path_is_safe("apps/../x"));
    EXPECT_FALSE(resource_manifest_path_is_safe(".."));
    EXPECT_FALSE(resource_manifest_path_is_safe(""));
}
