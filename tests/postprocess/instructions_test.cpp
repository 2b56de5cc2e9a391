/*
 * Runs InstructionSet on a Settings object and checks both the answers it gives in memory and what
 * lands in the settings file. The fixture points the program at a temporary directory, and
 * stored() loads the file afresh, so a test can tell a change that was written from one held in
 * memory. Single edits and deletions come first, then a simulated restart, then a reader thread
 * racing three writers. A key missing from stored() is the sign that nothing wrote it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>
#include <vector>

#include "core/config.h"
#include "postprocess/instructions.h"
#include "tests/support/test_support.h"

namespace vesk {
namespace {

using test::TempDir;

Json record(const std::string& id, const std::string& name = "N", const std::string& text = "T") {
  return Json{{"id", id}, {"name", name}, {"text", text}};
}

// Starts from an explicit array so that no ids give [] and not null. Repeated ids are kept: {"x",
// "x"} yields two equal records.
Json list_of(const std::vector<std::string>& ids) {
  Json l = Json::array();
  for (const auto& id : ids) l.push_back(record(id, "name " + id, "text " + id));
  return l;
}

std::vector<std::string> ids_of(const Json& list) {
  std::vector<std::string> ids;
  for (const auto& it : list) ids.push_back(it["id"].get<std::string>());
  return ids;
}

class Instructions : public ::testing::Test {
 protected:
  // Runs before the test body, so the load_config() calls there already read from this test's own
  // directory. GoogleTest builds a new fixture for each test, so no settings carry over.
  void SetUp() override { test::use_app_dir(dir.path()); }
  // The settings as a restarted program reads them from the file.
  Json stored() const { return load_config(); }
  TempDir dir;
};

TEST_F(Instructions, FreshSystemRunsOnTheBuiltInListWithoutWritingIt) {
  Settings settings(load_config());
  InstructionSet set(settings);
  const Json list = set.list();
  ASSERT_EQ(ids_of(list), (std::vector<std::string>{"default", "smart-fix"}));
  EXPECT_EQ(list[0]["name"], "Grammar Fix");
  EXPECT_EQ(list[1]["name"], "Smart Fix");
  EXPECT_EQ(set.active_id(), "default");
  EXPECT_EQ((*set.active())["id"], "default");

  // The smart-fix text: eight lines joined by single line feeds, none after the last.
  std::vector<std::string> lines;
  std::stringstream text(list[1]["text"].get<std::string>());
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "RULES:");
  EXPECT_EQ(lines[5], "   Example: 'Send it to John no to Mike please' \xE2\x86\x92 'Send it to Mike please'");
  // getline yields the same eight lines with or without a final line feed, so the count above
  // cannot show one; the last character is checked by itself.
  EXPECT_NE(list[1]["text"].get<std::string>().back(), '\n');
  EXPECT_FALSE(stored().contains("llm_instructions_list"));
  EXPECT_FALSE(stored().contains("llm_active_id"));
}

struct DeleteCase {
  const char* name;
  std::vector<std::string> ids;  // the active id is the initial "default"
  std::string deleted;
  bool refused;
  std::vector<std::string> ids_after;
  std::string active_after;
  bool active_written;
};

class InstructionDelete : public Instructions, public ::testing::WithParamInterface<DeleteCase> {};

TEST_P(InstructionDelete, FollowsTheRules) {
  const DeleteCase& c = GetParam();
  // The list is given to Settings directly and is not in the file yet, so stored() shows it after
  // remove() has written it and not before.
  Settings settings(Json{{"llm_instructions_list", list_of(c.ids)}});
  InstructionSet set(settings);
  const Json result = set.remove(c.deleted);
  if (c.refused) {
    EXPECT_EQ(result, (Json{{"error", "Cannot delete the last instruction"}}));
    EXPECT_FALSE(stored().contains("llm_instructions_list"));  // nothing was written
  } else {
    EXPECT_EQ(result, (Json{{"ok", true}}));
    // An unknown id takes this branch too: removing "z" from {"default", "b"} answers ok and
    // writes the unchanged list.
    EXPECT_EQ(ids_of(stored()["llm_instructions_list"]), c.ids_after);
  }
  EXPECT_EQ(ids_of(set.list()), c.ids_after);
  EXPECT_EQ(set.active_id(), c.active_after);
  EXPECT_EQ(stored().contains("llm_active_id"), c.active_written);
  if (c.active_written) {
    EXPECT_EQ(stored()["llm_active_id"], c.active_after);
  }
}

// When the active entry goes, the first remaining one takes over, not the neighbour: deleting
// "default" from {"a", "default", "c"} activates "a", not "c". The refusal depends on what would
// be left, not on the length: "x" matches both entries of {"x", "x"}, so nothing would remain and
// both stay.
INSTANTIATE_TEST_SUITE_P(
    Cases, InstructionDelete,
    ::testing::Values(
        DeleteCase{"last_one_refused", {"default"}, "default", true, {"default"}, "default", false},
        DeleteCase{"active_one_moves_to_first", {"a", "default", "c"}, "default", false, {"a", "c"}, "a", true},
        DeleteCase{"first_active_moves_to_next", {"default", "b"}, "default", false, {"b"}, "b", true},
        DeleteCase{"other_keeps_active", {"default", "b", "c"}, "c", false, {"default", "b"}, "default", false},
        DeleteCase{"unknown_id_changes_nothing", {"default", "b"}, "z", false, {"default", "b"}, "default", false},
        // A hand-edited file may repeat an id; the list never becomes empty.
        DeleteCase{"would_empty_the_list", {"x", "x"}, "x", true, {"x", "x"}, "default", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Instructions, SaveEditsTheFirstMatchAndAlwaysWritesTheList) {
  Settings settings(load_config());
  InstructionSet set(settings);
  // No entry has this id, so the content stays as built in, yet the call reports ok and puts the
  // list into the file, which did not hold it before.
  EXPECT_EQ(set.save("nope", "X", "Y"), (Json{{"ok", true}}));
  EXPECT_EQ(set.list(), default_instructions());
  EXPECT_EQ(stored()["llm_instructions_list"], default_instructions());

  EXPECT_EQ(set.save("smart-fix", "Mine", "Be terse."), (Json{{"ok", true}}));
  EXPECT_EQ(stored()["llm_instructions_list"][1], record("smart-fix", "Mine", "Be terse."));
  EXPECT_EQ(set.list()[0], default_instructions()[0]);
}

TEST_F(Instructions, UnknownActiveIdFallsBackToTheFirstWithoutChangingTheId) {
  Settings settings(load_config());
  InstructionSet set(settings);
  // The id is stored without a check against the list. The fallback happens when active() looks it
  // up, so active_id() and the file keep "gone".
  set.set_active("gone");
  EXPECT_EQ((*set.active())["id"], "default");
  EXPECT_EQ(set.active_id(), "gone");
  EXPECT_EQ(stored()["llm_active_id"], "gone");
  set.set_active("smart-fix");
  EXPECT_EQ((*set.active())["name"], "Smart Fix");
}

TEST_F(Instructions, StoredEmptyListHasNoActiveInstructionAndRefusesDeletion) {
  // A stored empty list is respected and not replaced by the built-in one; that happens when the
  // key is absent.
  Settings settings(Json{{"llm_instructions_list", Json::array()}});
  InstructionSet set(settings);
  EXPECT_EQ(set.active(), std::nullopt);
  EXPECT_TRUE(set.remove("default").contains("error"));
}

TEST_F(Instructions, AddAppendsInactiveEmptyInstructionsWithDistinctIds) {
  std::int64_t now = 1700000000123;
  Settings settings(load_config());
  // The clock captures now by reference, so changing the variable below moves the time the set
  // sees.
  InstructionSet set(settings, [&] { return now; });
  const Json first = set.add();
  EXPECT_EQ(first, (Json{{"id", "1700000000123"}, {"name", "New instruction"}}));
  const Json second = set.add();  // same millisecond
  now -= 5;                       // the clock went back
  // The clock now reads 1700000000118, but the id continues one past the previous one, ending in
  // 125, so it cannot collide with an earlier id.
  const Json third = set.add();
  EXPECT_EQ(second["id"], "1700000000124");
  EXPECT_EQ(third["id"], "1700000000125");

  const Json list = stored()["llm_instructions_list"];
  ASSERT_EQ(list.size(), 5u);
  // The stored record carries an empty text, which the object returned by add() leaves out.
  EXPECT_EQ(list[4], record("1700000000125", "New instruction", ""));
  EXPECT_EQ(set.active_id(), "default");
  EXPECT_FALSE(stored().contains("llm_active_id"));
  // A deletion by id removes exactly one of them.
  set.remove("1700000000124");
  EXPECT_EQ(set.list().size(), 4u);
}

TEST_F(Instructions, DeletedBuiltInsStayDeletedAfterARestart) {
  {
    Settings settings(load_config());
    InstructionSet set(settings);
    // The new entry has to exist before the deletions, since removing the last instruction is
    // refused. The active id moves from "default" to "smart-fix" and then to the new entry, as the
    // restarted set confirms.
    set.add();
    set.remove("default");
    set.remove("smart-fix");
  }
  Settings settings(load_config());
  InstructionSet restarted(settings);
  ASSERT_EQ(restarted.list().size(), 1u);
  EXPECT_EQ(restarted.list()[0]["name"], "New instruction");
  EXPECT_EQ(restarted.active_id(), restarted.list()[0]["id"]);
}

// The dictation worker reads the active instruction while page calls edit the list: every
// instruction it gets has a name and a text from the same edit, and is not altered later.
TEST_F(Instructions, ReadsNeverSeeAHalfDoneChange) {
  Settings settings(load_config());
  InstructionSet set(settings);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0}, reads{0};
  std::thread reader([&] {
    while (!stop) {
      auto a = set.active();
      if (!a) continue;
      // The copy is compared again after the yield, which gives the writers a chance to run: a
      // result still tied to the live list would differ by then.
      const Json copy = *a;
      const std::string name = (*a)["name"], text = (*a)["text"];
      // Until the first save the active entry has its built-in name, whose text does not follow
      // the writers' pattern, so that name is exempt.
      if (name != "Grammar Fix" && text != "text of " + name) ++torn;
      std::this_thread::yield();
      if (*a != copy) ++torn;
      ++reads;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 150; ++i) {
        const std::string name = "n" + std::to_string(w) + "-" + std::to_string(i);
        set.save("default", name, "text of " + name);
        const std::string id = set.add()["id"];
        // Each writer removes the id its own add() returned, and "default" is edited but not
        // deleted, so the built-in pair must be what remains.
        set.remove(id);
      }
    });
  }
  for (auto& t : writers) t.join();
  // Set after the writers finish so that reading overlaps all their edits.
  stop = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  EXPECT_GT(reads, 0);
  EXPECT_EQ(ids_of(set.list()), (std::vector<std::string>{"default", "smart-fix"}));
  // The file must match the final list in memory; an older list written last would show up here.
  EXPECT_EQ(stored()["llm_instructions_list"], set.list());
}

}  // namespace
}  // namespace vesk
