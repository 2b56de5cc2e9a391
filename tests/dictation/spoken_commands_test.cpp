// Spoken commands on sentences as the trained tiny.en model recognised them (espeak-ng voices
// dictating on purpose, through `vesk --transcribe`): the commands become characters, the same
// words in ordinary speech stay words. A command stands as a phrase of its own: the recogniser
// writes punctuation where the speaker paused, so a command has punctuation (or the start of
// the text) before it and punctuation (or the end of the text) after it.
#include <gtest/gtest.h>

#include "dictation/spoken_commands.h"

namespace vesk {
namespace {

struct Case {
  const char* name;
  const char* recognised;
  const char* expected;
};

TEST(SpokenCommands, DictatedCommandsBecomeCharacters) {
  const Case cases[] = {
      // Whisper wrote the clause edges itself: a full stop or a comma on either side.
      {"question_mark_between_sentences", "is the meeting on Monday. Question mark. I think so.",
       "is the meeting on Monday? I think so."},
      {"exclamation_mark_at_the_end", "Please call me back, exclamation mark.", "Please call me back!"},
      {"exclamation_mark_after_a_word", "We need a new live product, exclamation mark.", "We need a new live product!"},
      {"period_after_a_comma", "See you tomorrow, period.", "See you tomorrow."},
      // The pause before a break is no comma of the text: the break takes its place.
      {"new_line_between_commas", "First item, new line, second item.", "First item\nSecond item."},
      {"new_line_at_the_end", "Thanks for your help, new line", "Thanks for your help\n"},
      {"new_line_after_a_comma", "Hello, new line", "Hello\n"},
      {"new_line_after_a_semicolon", "Bring the keys; new line, the map.", "Bring the keys\nThe map."},
      {"period_at_the_end", "See you tomorrow, period", "See you tomorrow."},
      {"comma_between_full_stops", "Dear Anna. Comma. Thanks", "Dear Anna, Thanks"},
      {"new_paragraph_after_a_salutation", "Dear Dean, New Paragraph, thanks for your help.",
       "Dear Dean\n\nThanks for your help."},
      // A comma the user said stays before the break.
      {"spoken_comma_before_new_paragraph", "Dear Dean, comma, new paragraph, thanks for your help.",
       "Dear Dean,\n\nThanks for your help."},
      {"question_before_new_line", "Are you there? New line. Yes.", "Are you there?\nYes."},
      {"new_paragraph_between_sentences", "13. New paragraph. Thanks for your help.", "13.\n\nThanks for your help."},
      // The command's punctuation replaces the recogniser's on both sides.
      {"comma_between_commas", "Dear Anna, comma, thank you for the notes.", "Dear Anna, thank you for the notes."},
      {"two_commands_in_a_row", "See you tomorrow, period. New paragraph. Best, Ana", "See you tomorrow.\n\nBest, Ana"},
      {"command_opens_the_text", "New line. Hello", "\nHello"},
      {"command_ends_the_text", "Thanks. New line.", "Thanks.\n"},
      {"hyphenated_and_upper_case", "I am done, FULL-STOP", "I am done."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(apply_spoken_commands(c.recognised, "en"), c.expected);
  }
}

TEST(SpokenCommands, TheSameWordsInSpeechStayWords) {
  const Case cases[] = {
      // Inside a clause: nothing of the recogniser's punctuation around, a small word after.
      {"period_of_time", "The period of time was long.", "The period of time was long."},
      {"period_of_growth", "It was a long period of growth, but it ended.", "It was a long period of growth, but it ended."},
      {"colon_mid_clause", "right this town colon milk, egg and bread.", "right this town colon milk, egg and bread."},
      {"a_capital_I_is_no_clause_edge", "the period I spent there", "the period I spent there"},
      // After a determiner they are nouns.
      {"a_comma", "Add a comma after the first word.", "Add a comma after the first word."},
      {"the_colon_and_the_semicolon", "Check the colon and the semicolon in this line.",
       "Check the colon and the semicolon in this line."},
      {"a_full_stop", "He came to a full stop at the corner of the area.", "He came to a full stop at the corner of the area."},
      {"a_question_mark", "There is a question mark over his future.", "There is a question mark over his future."},
      {"a_new_line", "We need a new line of products.", "We need a new line of products."},
      // Punctuation on one side only: the words run on into the speech around them.
      {"trial_period_comma_however", "It was a short trial period, however we extended it.",
       "It was a short trial period, however we extended it."},
      {"new_line_items", "Please add the new line items to the invoice.", "Please add the new line items to the invoice."},
      {"new_line_items_after_a_comma", "Before Friday, new line items go to the invoice.",
       "Before Friday, new line items go to the invoice."},
      {"colon_then_a_comma", "My colon, the doctor says, is fine.", "My colon, the doctor says, is fine."},
      {"comma_separated", "Send it as comma separated values.", "Send it as comma separated values."},
      {"period_ends_the_text", "We are in the trial period.", "We are in the trial period."},
      {"period_ends_the_text_unmarked", "we are in the trial period", "we are in the trial period"},
      {"new_line_ends_the_text", "Call the support new line", "Call the support new line"},
      {"colon_before_a_capital", "Ask about colon Cancer Awareness Month", "Ask about colon Cancer Awareness Month"},
      // As the trained model wrote deliberate commands without a pause on one side: they cannot be
      // told from the speech above, and stay words.
      {"question_mark_without_punctuation", "is the meeting on Monday question mark i think so",
       "is the meeting on Monday question mark i think so"},
      {"new_line_without_punctuation_after", "My GitHub handle is on the page, new line thanks.",
       "My GitHub handle is on the page, new line thanks."},
      // Parts of other words.
      {"inside_words", "Periodic commas and newlines", "Periodic commas and newlines"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(apply_spoken_commands(c.recognised, "en"), c.expected);
  }
}

TEST(SpokenCommands, TheTableFollowsTheLanguage) {
  const char* text = "See you tomorrow, period. New line. Bye";
  EXPECT_EQ(apply_spoken_commands(text, "en"), "See you tomorrow.\nBye");
  // A detected language uses the English table; a language without a table is left alone.
  EXPECT_EQ(apply_spoken_commands(text, "auto"), "See you tomorrow.\nBye");
  EXPECT_EQ(apply_spoken_commands(text, "de"), text);
  EXPECT_EQ(apply_spoken_commands("", "en"), "");
}

}  // namespace
}  // namespace vesk
