// TokaString: inline form, growth, formatting, searches and edits.
#include <gtest/gtest.h>
#include <toka/core/memmgr.h>
#include <toka/core/string.h>
#include <toka_hal/toka_hal_memory.h>

#include <string>

#include "pure_stubs.h"

namespace {

// Gives each test a fresh heap and owns the strings it makes. TearDown frees them and then expects
// the free size of an empty heap, 8 bytes below the total, so a block leaked by a string operation
// fails the test that leaked it.
class String : public ::testing::Test {
  protected:
    void SetUp() override { memmgr_heap_reset(); }
    void TearDown() override {
        for (TokaString* s : strings_) {
            toka_string_free(s);
        }
        // Every string operation gave back what it took.
        EXPECT_EQ(xPortGetFreeHeapSize(), TOKA_HAL_MEMORY_HEAP_SIZE - 8);
        // Resetting again keeps a leak in this test from shifting the heap figures of later ones.
        memmgr_heap_reset();
    }
    // The string is registered for TearDown, so a test must not free it itself. Strings allocated
    // by another call have to be added to strings_ by hand.
    TokaString* make(const char* text = "") {
        TokaString* s = toka_string_alloc_set_str(text);
        strings_.push_back(s);
        return s;
    }
    std::vector<TokaString*> strings_;
};

// Copies the text, so comparisons are by content and the result doesn't depend on later edits of
// the string.
std::string str(const TokaString* s) { return toka_string_get_cstr(s); }

TEST_F(String, NewStringIsEmptyInlineAndCostsOneSmallBlock) {
    size_t before = xPortGetFreeHeapSize();
    TokaString* s = make();
    EXPECT_EQ(toka_string_size(s), 0U);
    EXPECT_TRUE(toka_string_empty(s));
    EXPECT_STREQ(toka_string_get_cstr(s), "");
    // The capacity counts the terminator: 7 bytes hold six characters.
    EXPECT_EQ(toka_string_capacity(s), 7U);
    // The object alone: a 12-byte object on the device, a 24-byte block.
    EXPECT_EQ(before - xPortGetFreeHeapSize(), 24U);
}

TEST_F(String, GrowsOutOfTheInlineFormByHalfAgain) {
    TokaString* s = make();
    size_t inline_free = 0;
    for (char c = 'a'; c < 'a' + 6; c++) {
        toka_string_push_back(s, c);
        EXPECT_EQ(toka_string_capacity(s), 7U);
        // Overwritten on each pass, so it ends as the free size just before the string leaves the
        // inline form.
        inline_free = xPortGetFreeHeapSize();
    }
    // The seventh character needs 8 bytes with its terminator, one more than the inline form has.
    toka_string_push_back(s, 'g');
    EXPECT_EQ(str(s), "abcdefg");
    EXPECT_EQ(toka_string_capacity(s), 12U);               // 8 needed bytes * 1.5
    EXPECT_EQ(inline_free - xPortGetFreeHeapSize(), 24U);  // header + 12 rounded to 16
    toka_string_cat_str(s, "hijkl");                       // 13 needed -> 19
    // 13 * 1.5 is 19.5, and the capacity is rounded down.
    EXPECT_EQ(toka_string_capacity(s), 19U);
    EXPECT_EQ(str(s), "abcdefghijkl");
}

TEST_F(String, ReserveMovesBetweenForms) {
    TokaString* s = make("abc");
    toka_string_reserve(s, 40);
    EXPECT_EQ(toka_string_capacity(s), 40U);
    size_t heap_form = xPortGetFreeHeapSize();
    // "abc" needs 4 bytes, which fit in the inline 7, so the request for 0 can release the block.
    // The 48 bytes regained are the 40 reserved and an 8-byte header.
    toka_string_reserve(s, 0);  // back inline; the heap block goes
    EXPECT_EQ(toka_string_capacity(s), 7U);
    EXPECT_EQ(xPortGetFreeHeapSize() - heap_form, 48U);
    EXPECT_EQ(str(s), "abc");
    toka_string_set_str(s, "0123456789");
    toka_string_reserve(s, 2);  // never below length + 1
    EXPECT_EQ(toka_string_capacity(s), 11U);
    EXPECT_EQ(str(s), "0123456789");
    // Reset drops the text and the heap block together, while reserve keeps the text.
    toka_string_reset(s);
    EXPECT_EQ(toka_string_capacity(s), 7U);
    EXPECT_TRUE(toka_string_empty(s));
}

TEST_F(String, Formatting) {
    TokaString* s = make("old text that is long");
    // The result is the number of characters written, and the long old text is replaced, not
    // extended.
    EXPECT_EQ(toka_string_printf(s, "%d-%s", 42, "ab"), 5);
    EXPECT_EQ(str(s), "42-ab");
    // Floating-point conversion is not supported: the conversion letter itself is printed, which
    // makes one character.
    EXPECT_EQ(toka_string_printf(s, "%f", 1.5), 1);
    EXPECT_EQ(str(s), "f");
    // Longer than the inline buffer: formatted a second time after growing.
    TokaString* t = make();
    EXPECT_EQ(toka_string_printf(t, "%s/%u", "path/to", 12345U), 13);
    EXPECT_EQ(str(t), "path/to/12345");
    // When appending, the result counts the added characters alone: 2, not the total of 15.
    EXPECT_EQ(toka_string_cat_printf(t, "-%c", 'z'), 2);
    EXPECT_EQ(str(t), "path/to/12345-z");
    // Exactly six characters still fit inline.
    TokaString* u = make();
    EXPECT_EQ(toka_string_printf(u, "%s", "sixsix"), 6);
    EXPECT_EQ(toka_string_capacity(u), 7U);
    EXPECT_EQ(str(u), "sixsix");
    // Pointers print as eight upper-case hex digits, padded with zeros and without a "0x" prefix.
    TokaString* v = toka_string_alloc_printf("%p", reinterpret_cast<void*>(0xABCUL));
    strings_.push_back(v);
    EXPECT_EQ(str(v), "00000ABC");
}

TEST_F(String, LeftRightTrimReplace) {
    TokaString* s = make("abcd");
    // A count beyond the length leaves the string as it is.
    toka_string_left(s, 9);
    EXPECT_EQ(str(s), "abcd");
    // The argument is the index where the kept part begins, not its length. Index 2 of "abcd"
    // leaves "cd", and index 5 then lies past the end and leaves nothing.
    toka_string_right(s, 2);
    EXPECT_EQ(str(s), "cd");
    toka_string_right(s, 5);
    EXPECT_EQ(str(s), "");

    TokaString* t = make("  x \r\n");
    toka_string_trim(t, " \r\n");
    EXPECT_EQ(str(t), "x");
    // A string made up entirely of trimmed characters must end up empty, with the scans from both
    // ends meeting.
    toka_string_set_str(t, " \n ");
    toka_string_trim(t, " \n");
    EXPECT_EQ(str(t), "");

    TokaString* r = make("/ext/old/file");
    // Replaces the 3 characters "old" at index 5 with 16, so the tail "/file" has to move and the
    // string has to grow. The next call does the reverse: an empty replacement removes the 4
    // characters "/ext".
    toka_string_replace_at(r, 5, 3, "much-longer-name");
    EXPECT_EQ(str(r), "/ext/much-longer-name/file");
    toka_string_replace_at(r, 0, 4, "");
    EXPECT_EQ(str(r), "/much-longer-name/file");
    toka_string_left(r, 5);
    EXPECT_EQ(str(r), "/much");
}

TEST_F(String, SearchesAndComparisons) {
    TokaString* s = make("a/b/c.txt");
    EXPECT_EQ(toka_string_search_char(s, '/', 0), 1U);
    EXPECT_EQ(toka_string_search_char(s, '/', 2), 3U);
    EXPECT_EQ(toka_string_search_char(s, 'z', 0), TOKA_STRING_FAILURE);
    EXPECT_EQ(toka_string_search_char(s, 'a', 9), TOKA_STRING_FAILURE);  // start == length
    // The start index bounds the backward search from below. From 0 the last slash is found at 3;
    // from 4 there is no slash left.
    EXPECT_EQ(toka_string_search_rchar(s, '/', 0), 3U);
    EXPECT_EQ(toka_string_search_rchar(s, '/', 4), TOKA_STRING_FAILURE);
    EXPECT_EQ(toka_string_search_str(s, "c.t", 0), 4U);
    EXPECT_EQ(toka_string_search_str(s, "a", 1), TOKA_STRING_FAILURE);
    EXPECT_TRUE(toka_string_start_with_str(s, "a/b"));
    // The prefix is longer than the string itself, which must give false and not a read past the
    // end.
    EXPECT_FALSE(toka_string_start_with_str(s, "a/b/c.txt.bak"));
    EXPECT_TRUE(toka_string_end_with_str(s, ".txt"));
    EXPECT_FALSE(toka_string_end_with_str(s, ".tx"));
    EXPECT_EQ(toka_string_get_char(s, 8), 't');
    TokaString* t = make("a/b/d");
    // The texts first differ at index 4, where 'c' sorts before 'd'; the greater length of s
    // doesn't count.
    EXPECT_LT(toka_string_cmp(s, t), 0);
    EXPECT_GT(toka_string_cmp_str(t, "a/b/c"), 0);
    EXPECT_EQ(toka_string_cmp_str(t, "a/b/d"), 0);
}

TEST_F(String, CopiesAndSelfAppend) {
    TokaString* s = make("abcdef");
    // Six characters fill the inline form, so appending the string to itself needs 13 bytes and
    // forces a move while the source pointer still refers to the old place.
    toka_string_cat_str(s, toka_string_get_cstr(s));  // source moves while growing
    EXPECT_EQ(str(s), "abcdefabcdef");
    toka_string_set_strn(s, "0123456789", 4);
    EXPECT_EQ(str(s), "0123");
    // The limit is a maximum: copying stops at the terminator after "xy" even though 10 characters
    // are allowed.
    toka_string_set_strn(s, "xy", 10);
    EXPECT_EQ(str(s), "xy");
    TokaString* t = make();
    toka_string_set(t, s);
    toka_string_cat(t, s);
    EXPECT_EQ(str(t), "xyxy");
    char temporary[] = "temp";
    TokaString* u = toka_string_alloc_set_str(temporary);
    strings_.push_back(u);
    // Changing the source afterwards shows that the string holds its own copy.
    temporary[0] = 'X';
    EXPECT_EQ(str(u), "temp");
}

TEST_F(String, OutOfRangeIndexesAreFatal) {
    TokaString* s = make("abcd");
    // With a length of 4, reading index 4 is fatal, whereas a search may start there and simply
    // fails. The replacement is refused because 2 characters are asked for at position 3 and just
    // 1 is left.
    EXPECT_EQ(crash_message_of([&] { toka_string_get_char(s, 4); }), "index < length_of(string)");
    EXPECT_EQ(crash_message_of([&] { toka_string_search_char(s, 'a', 5); }), "start <= length");
    EXPECT_EQ(crash_message_of([&] { toka_string_replace_at(s, 3, 2, "x"); }),
              "len <= length - pos");
    // The checks come before any edit, so the refused calls leave the text intact.
    EXPECT_EQ(str(s), "abcd");
}

TEST_F(String, BrokenInvariantIsFatal) {
    TokaString* s = make("abc");
    // Overwrite the terminator through the returned pointer.
    char* text = const_cast<char*>(toka_string_get_cstr(s));
    text[3] = '!';
    EXPECT_EQ(crash_message_of([&] { toka_string_size(s); }), "data_of(s)[length_of(s)] == '\\0'");
    // The terminator is put back so that the string is valid again when TearDown frees it.
    text[3] = '\0';
}

}  // namespace
