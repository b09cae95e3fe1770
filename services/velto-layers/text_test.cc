#include "services/velto-layers/text.h"

#include <gtest/gtest.h>

namespace veltolayers {
namespace {

TEST(LayersText, PrintableKeepsWhatShowsAsItself) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"win10-\xc3\xa9.img", "win10-\xc3\xa9.img"},  // letters of any script stay
      {"a b", "a b"},                                // the space stays
      {"a\tb\nc\x7f", "a?b?c?"},                     // controls go
      {"\xc2\xa0\xe2\x80\xa8\xe2\x80\x8b", "???"},   // no-break space, line separator, ZWSP
      {"\xef\xbf\xbf\xee\x80\x80", "??"},            // a noncharacter, private use
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},      // an emoji is a symbol
      {"\xff\xc0\x80x", "???x"},                     // not UTF-8: every byte
      {"\xcd\xb8", "?"},                             // U+0378 is unassigned
  };
  for (const auto& c : cases)
    EXPECT_EQ(Printable(c.in), c.out) << c.in;
}

TEST(LayersText, FirstCharactersCountsCodePoints) {
  EXPECT_EQ(FirstCharacters("\xc3\xa9\xc3\xa9x", 2), "\xc3\xa9\xc3\xa9");
  EXPECT_EQ(FirstCharacters("ab", 40), "ab");
}

TEST(LayersText, QuoteValueQuotesAsUsageErrorsDo) {
  EXPECT_EQ(QuoteValue("abc"), "'abc'");
  EXPECT_EQ(QuoteValue("it's"), "\"it's\"");
  EXPECT_EQ(QuoteValue("'\""), "'\\'\"'");
  EXPECT_EQ(QuoteValue("\xc3\xa9\t\x01\\"), "'\xc3\xa9\\t\\x01\\\\'");
  EXPECT_EQ(QuoteValue("\xe2\x80\x8b\xf3\xa0\x80\x81"), "'\\u200b\\U000e0001'");
  EXPECT_EQ(QuoteValue("a\xff"), "'a\\udcff'");
  EXPECT_EQ(ShowArgument("-x\xff"), "-x\\udcff");
}

}  // namespace
}  // namespace veltolayers
