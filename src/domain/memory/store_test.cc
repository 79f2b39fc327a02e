// Opening and closing, the index file, indexing, repair and rebuild, on real SQLite files.

#include "domain/memory/public/store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include "base/format.h"
#include "domain/memory/db.h"
#include "domain/memory/index.h"
#include "domain/memory/test_support.h"

namespace domain::memory {
namespace {

using base::testing::ErrorHasSubstr;
using base::testing::ErrorIs;
using base::testing::ErrorText;
using base::testing::IsOk;
using testing::kDay0;
using testing::LogCapture;
using testing::QueryFile;
using testing::StoreTest;
namespace fs = std::filesystem;

// Does not follow links, so a dangling link counts as present, unlike in internal::Exists.
bool Exists(const std::string& p) { return fs::exists(fs::symlink_status(p)); }

// A first open makes the two folders and the schema, but no document files and no facts folder.
TEST(OpenAtTest, CreatesFoldersAndSchema) {
  base::testing::TempDir dir;
  auto root = MUST(platform::paths::NewProfileRoot(dir.path()));
  auto store = MUST(Store::OpenAt(root, "ada"));
  std::string agent = dir.path() + "/agents/ada";
  EXPECT_EQ(store->RootDir(), agent);
  EXPECT_TRUE(fs::is_directory(agent + "/memory"));
  EXPECT_TRUE(fs::is_directory(agent + "/signals"));
  EXPECT_FALSE(Exists(agent + "/facts"));
  EXPECT_FALSE(Exists(agent + "/MEMORY.md"));
  // In LIKE the underscore stands for one character, so this leaves out SQLite's own sqlite_
  // entries. The _config, _data and _idx tables are those FTS5 makes for each search table, so a
  // change to a search table can change several names here.
  EXPECT_EQ(QueryFile(agent + "/.index.sqlite",
                      "SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY type, name"),
            (std::vector<std::string>{"index|idx_chunks_body_hash",
                                      "index|idx_chunks_fact_id_unique",
                                      "index|idx_chunks_file",
                                      "index|idx_chunks_last_char",
                                      "index|idx_chunks_next_to_last_char",
                                      "index|idx_chunks_nul",
                                      "index|idx_chunks_stream",
                                      "index|idx_chunks_ts",
                                      "index|idx_edges_parent",
                                      "index|idx_edges_successor",
                                      "table|chunks",
                                      "table|files",
                                      "table|meta",
                                      "table|supersedes_edges",
                                      "table|text_trigrams",
                                      "table|text_trigrams_config",
                                      "table|text_trigrams_data",
                                      "table|text_trigrams_idx",
                                      "table|text_words",
                                      "table|text_words_config",
                                      "table|text_words_data",
                                      "table|text_words_idx",
                                      "trigger|text_trigrams_ad",
                                      "trigger|text_trigrams_ai",
                                      "trigger|text_trigrams_au",
                                      "trigger|text_words_ad",
                                      "trigger|text_words_ai",
                                      "trigger|text_words_au"}));
  EXPECT_EQ(QueryFile(agent + "/.index.sqlite", "SELECT count(*) FROM files"), std::vector<std::string>{"0"});
}

TEST(OpenAtTest, RefusesBadIDsAndTouchesNothing) {
  base::testing::TempDir dir;
  auto root = MUST(platform::paths::NewProfileRoot(dir.path()));
  // The empty id is refused by OpenAt itself and ".." by the path layer. Both happen before any
  // folder is made, which the missing agents folder shows.
  EXPECT_THAT(Store::OpenAt(root, ""), ErrorText("memory: empty agentID"));
  EXPECT_THAT(Store::OpenAt(root, ".."), ErrorText("paths: invalid agent id \"..\""));
  EXPECT_FALSE(Exists(dir.path() + "/agents"));
}

TEST(OpenAtTest, MemoryFolderThatIsAFile) {
  base::testing::TempDir dir;
  // The agent folder can be made, but its memory entry is already a plain file, so the second
  // mkdir in OpenAt is the one that fails and its prefix must appear.
  base::testing::WriteFileOrDie(dir.path() + "/agents/main/memory", "x");
  auto root = MUST(platform::paths::NewProfileRoot(dir.path()));
  EXPECT_THAT(Store::OpenAt(root, "main"), ErrorHasSubstr("memory: create memory dir: mkdir "));
}

TEST_F(StoreTest, ReopenKeepsRowsAndCloseTruncatesTheLog) {
  std::string id = Add("Likes tea", kDay0 + 1);
  Reopen();
  EXPECT_EQ(MUST(store_->GetSignal(id)).body, "Likes tea");
  ASSERT_THAT(store_->Close(), IsOk());
  // Closing empties the write-ahead log into the index file; whether SQLite then deletes the log
  // or leaves it at zero bytes does not matter.
  EXPECT_TRUE(!Exists(IndexPath() + "-wal") || fs::file_size(IndexPath() + "-wal") == 0);
  // A closed Store has no index either, but closed_ is tested first. The error is thus
  // kErrStoreClosed and not kErrIndexMissing, which counts as damage and would start a rebuild.
  EXPECT_THAT(store_->Reindex(), ErrorIs(&kErrStoreClosed));
  EXPECT_THAT(store_->GetSignal(id), ErrorIs(&kErrStoreClosed));
  EXPECT_THAT(store_->Close(), IsOk());
}

TEST_F(StoreTest, PathsAndLoaders) {
  Write("memory/2025-01-02.md", "x");
  Write("memory/notes.txt", "x");
  // A folder whose name ends in .md passes the suffix test, so only the is_dir check keeps it out
  // of the list.
  fs::create_directories(AgentPath("memory/old.md"));
  EXPECT_EQ(MUST(store_->SubdirGlob("memory")), std::vector<std::string>{"memory/2025-01-02.md"});
  EXPECT_TRUE(MUST(store_->SubdirGlob("nothing")).empty());
  // The ".." is resolved in the path text, so the result names the file directly.
  EXPECT_EQ(store_->AbsPath("memory/../MEMORY.md"), AgentPath("MEMORY.md"));

  // Nothing has been written yet: a missing document loads as empty text.
  EXPECT_EQ(MUST(store_->LoadMemoryMD()), "");
  Write("USER.md", "agent user");
  base::testing::WriteFileOrDie(dir_.Join("USER.md"), "shared user");
  EXPECT_EQ(MUST(store_->LoadUserMD()), "agent user");
  EXPECT_EQ(MUST(store_->LoadGlobalUserMD()), "shared user");

  // A folder named MEMORY.md cannot be read: the loader and a Reindex say which file.
  fs::create_directories(AgentPath("MEMORY.md"));
  // On Linux a folder can be opened for reading and fails only at the read, hence the second
  // "read". The loader names the full path, while Reindex names the path relative to the agent's
  // folder.
  EXPECT_THAT(store_->LoadMemoryMD(), ErrorHasSubstr("memory: read " + AgentPath("MEMORY.md") + ": read "));
  EXPECT_THAT(store_->Reindex(), ErrorHasSubstr("memory: read MEMORY.md: read "));
}

TEST(IsDamagedIndexTest, Table) {
  struct Case {
    std::string name;
    base::Error err;
    bool want;
  };
  // Wrapped once, as errors are in real calls, so the table also shows that the SQLite code is
  // found beneath the wrapping.
  auto sqlite = [](int code) { return base::Wrap(base::Error::Make<sql::SqliteError>(code, "x"), "memory: op"); };
  // SQLite keeps the primary code in the low eight bits: 11 | (1 << 8) is 267, and 267 & 255 is 11
  // again, corrupt. In the same way 2067 is 19 + 8 * 256, a unique constraint, which is no damage.
  // The "plain" case has the number 11 in its text only and must not count.
  const Case kCases[] = {
      {"corrupt", sqlite(11), true},
      {"corrupt vtab (extended)", sqlite(11 | (1 << 8)), true},
      {"not a database", sqlite(26), true},
      {"busy", sqlite(5), false},
      {"read only", sqlite(8), false},
      {"constraint", sqlite(2067), false},
      {"integrity finding", base::Wrapf(kErrIndexIntegrity, "{}: x", kErrIndexIntegrity.text()), true},
      {"missing index", base::Wrap(kErrIndexMissing, "memory: op"), true},
      {"plain", base::Error::New("memory: corrupt (11)"), false},
      {"none", base::Error(), false},
  };
  for (const Case& c : kCases) EXPECT_EQ(IsDamagedIndex(c.err), c.want) << c.name;
}

TEST_F(StoreTest, LegacySearchIndexIsDroppedAndRowsKept) {
  Add("Likes tea", kDay0 + 1);
  ASSERT_THAT(store_->Close(), IsOk());
  store_.reset();
  // Gives the closed index an older shape: a search table with its triggers on chunks, and no edge
  // table. The next open has to bring it up to the present schema without losing the row added
  // above.
  QueryFile(
      IndexPath(),
      "CREATE VIRTUAL TABLE chunks_fts USING fts5(content);"
      "CREATE TRIGGER chunks_ai AFTER INSERT ON chunks BEGIN INSERT INTO chunks_fts(content) VALUES (new.content); END;"
      "CREATE TRIGGER chunks_ad AFTER DELETE ON chunks BEGIN SELECT 1; END;"
      "CREATE TRIGGER chunks_au AFTER UPDATE ON chunks BEGIN SELECT 1; END;"
      "DROP TABLE supersedes_edges;");
  Open();
  // The pattern needs at least one character after "chunks", so the chunks table itself is not
  // counted. The old search table, the tables FTS5 made for it and the three triggers would all
  // match.
  EXPECT_EQ(Query("SELECT count(*) FROM sqlite_master WHERE name LIKE 'chunks_%'"), std::vector<std::string>{"0"});
  EXPECT_EQ(Query("SELECT count(*) FROM sqlite_master WHERE name = 'idx_edges_parent'"), std::vector<std::string>{"1"});
  // A changed schema alone must not be handled as damage: no Reindex has run since the open, so
  // this row can only be the one that was kept.
  EXPECT_EQ(Query("SELECT count(*) FROM chunks"), std::vector<std::string>{"1"});
  EXPECT_EQ(MUST(store_->CountSignals()), 1);
}

TEST_F(StoreTest, SchemaRulesHold) {
  Add("Likes tea", kDay0 + 1);
  Write("MEMORY.md", "one\n\ntwo\n");
  ASSERT_THAT(store_->Reindex(), IsOk());
  // Deleting a files row takes its chunks along but no edge.
  QueryFile(IndexPath(), "INSERT INTO supersedes_edges VALUES ('s', 'p')");
  // SQLite keeps the foreign_keys setting per connection, so it is switched on in the same call as
  // the DELETE; without it the chunks would not be deleted along with their file.
  QueryFile(IndexPath(), "PRAGMA foreign_keys=ON; DELETE FROM files WHERE path = 'MEMORY.md'");
  // The two paragraphs of MEMORY.md are gone and the Signal's chunk is left.
  EXPECT_EQ(Query("SELECT count(*) FROM chunks"), std::vector<std::string>{"1"});
  EXPECT_EQ(Query("SELECT count(*) FROM supersedes_edges"), std::vector<std::string>{"1"});
  // Any number of chunks may go without a Signal id; an id is unique.
  EXPECT_EQ(Query("INSERT INTO chunks(file_id, content, normalized_content, offset, length) "
                  "SELECT id, 'a', 'a', 0, 1 FROM files; "
                  "INSERT INTO chunks(file_id, content, normalized_content, offset, length) "
                  "SELECT id, 'b', 'b', 0, 1 FROM files; SELECT count(*) FROM chunks WHERE fact_id IS NULL"),
            std::vector<std::string>{"2"});
  // A direct connection gives access to the extended error code. Inserting into chunks fires the
  // triggers that fill the word index, so this connection needs the word tokenizer registered
  // first.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(IndexPath().c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sql::RegisterWordTokenizer(db), SQLITE_OK);
  int rc = sqlite3_exec(db,
                        "INSERT INTO chunks(file_id, content, normalized_content, fact_id, offset, length) "
                        "SELECT file_id, 'x', 'x', fact_id, 0, 1 FROM chunks WHERE fact_id IS NOT NULL",
                        nullptr, nullptr, nullptr);
  // The extended code separates a broken unique rule from other constraint failures, such as a
  // missing required column.
  EXPECT_EQ(sqlite3_extended_errcode(db), SQLITE_CONSTRAINT_UNIQUE) << rc;
  sqlite3_close(db);
}

// The damaged index files a repair leaves behind, and the log.
TEST_F(StoreTest, DamagedIndexAtOpenIsSetAsideAndRebuilt) {
  std::string id = Add("Likes tea", kDay0 + 1);
  // The exact day file line, compared after each repair: a repair may read the text files but must
  // not change them.
  const std::string original = "- Likes tea [id:" + id + "] [ts:" + std::to_string(kDay0 + 1) + "]\n";
  ASSERT_THAT(store_->Close(), IsOk());
  store_.reset();
  // Read after Close, when the log has been emptied into the file, so these bytes hold the
  // complete index.
  const std::string good = base::testing::ReadFileOrDie(IndexPath());

  struct Case {
    std::string name;
    std::string content;
  };
  // The cases differ in what SQLite makes of them: a file of zero length is a valid empty
  // database, while the first 100 bytes are just the database header without the pages it speaks
  // of. All must end in a usable index; the log text and the set-aside copy are checked for
  // garbage only.
  const Case kCases[] = {
      {"garbage", std::string(10000, 'g')},
      {"truncated", good.substr(0, good.size() / 2)},
      {"empty", ""},
      {"header only", good.substr(0, 100)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    base::testing::WriteFileOrDie(IndexPath(), c.content);
    LogCapture log;
    Open();
    // The replacement starts without rows, so the Signal can be found only after this pass has
    // read the day file again.
    ASSERT_THAT(store_->Reindex(), IsOk());
    EXPECT_EQ(MUST(store_->GetSignal(id)).body, "Likes tea");
    EXPECT_EQ(ReadAgentFile(SignalsRel(kDay0)), original);
    if (c.name == "garbage") {
      EXPECT_TRUE(log.Contains(
          "memory: replacing damaged index for Agent main: memory: open index: file is not a database (26)"));
      EXPECT_EQ(base::testing::ReadFileOrDie(IndexPath() + ".damaged"), c.content);
    }
    ASSERT_THAT(store_->Close(), IsOk());
    store_.reset();
  }
  // A second damage replaces the earlier set-aside copy.
  base::testing::WriteFileOrDie(IndexPath(),
                                "second damage, long enough to be read as a header, really quite long......");
  Open();
  // The first 13 characters are exactly "second damage", enough to tell this copy from the ones
  // the loop left.
  EXPECT_EQ(base::testing::ReadFileOrDie(IndexPath() + ".damaged").substr(0, 13), "second damage");
}

// A database without a -wal file beside it must not make the move fail, nor gain a set-aside log.
TEST_F(StoreTest, SetAsideWithoutCompanions) {
  base::testing::WriteFileOrDie(dir_.Join("x.sqlite"), "x");
  ASSERT_THAT(SetAsideDamagedIndex(dir_.Join("x.sqlite")), IsOk());
  EXPECT_TRUE(Exists(dir_.Join("x.sqlite.damaged")));
  EXPECT_FALSE(Exists(dir_.Join("x.sqlite.damaged-wal")));
}

// As root every file is writable, so a child process that is not root opens the index.
TEST_F(StoreTest, ReadOnlyIndexIsAnErrorNotDamage) {
  Add("Likes tea", kDay0 + 1);
  ASSERT_THAT(store_->Close(), IsOk());
  store_.reset();
  // Gives the child's Reindex something new to store. Over unchanged files a pass writes nothing,
  // so it could succeed even on a read-only index.
  Write("signals/2025-01-02.md", "- Hand added [id:hand] [ts:1735776000000]\n");
  ASSERT_EQ(::chmod(IndexPath().c_str(), 0444), 0);
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  bool as_root = ::geteuid() == 0;
  if (as_root) {
    // The unprivileged child must own the folders and files so that only the index's 0444 mode
    // stands in its way. The iterator does not yield the top folder itself, which is why that one
    // is opened up separately below.
    for (auto& e : fs::recursive_directory_iterator(dir_.path())) {
      ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  }
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child shares the test runner's state, so it makes no assertions. It sends its result
  // through the pipe and leaves by _exit, which runs no exit handlers of the parent's copy.
  if (child == 0) {
    ::close(pipefd[0]);
    // The group has to go first: once the user id is no longer root, the process may not change
    // its group. Status 2 marks a failure here and fails the parent's status check.
    if (as_root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    std::string text;
    base::Result<std::unique_ptr<Store>> store = Store::OpenAt(root_, "main");
    if (!store.ok()) {
      text = "open: " + store.error().Message();
    } else {
      text = "reindex: " + (*store)->Reindex().Message();
    }
    (void)!::write(pipefd[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipefd[1]);
  std::string got;
  char buf[512];
  // The parent has closed its own write end by now; otherwise read would keep waiting after the
  // child is gone instead of returning 0.
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The refusal may come from the open or from the Reindex; either way it must reach the caller as
  // SQLite's code 8.
  EXPECT_NE(got.find("attempt to write a readonly database (8)"), std::string::npos) << got;
  // Setting aside a healthy index just because it cannot be written would throw away its rows.
  EXPECT_FALSE(Exists(IndexPath() + ".damaged"));
}

TEST_F(StoreTest, ReindexOrderAndNoWritesWhenUnchanged) {
  // Written in another order than the expected one below, so creation order cannot make the test
  // pass by accident.
  for (std::string_view doc : {"MEMORY.md", "SOUL.md", "USER.md", "AGENTS.md"}) Write(doc, "text\n");
  Write("memory/2025-01-02.md", "## 2025-01-02 [kind:day]\n\n### 10:00 user [kind:turn] [ts:1735812000000]\nHi\n");
  Write("memory/2025-01-01.md", "## 2025-01-01 [kind:day]\n");
  Write("memory/notes.md", "notes\n");
  Write("memory/sub/2025-01-03.md", "not indexed\n");
  Write("memory/2025-01-04.txt", "not indexed\n");
  Write("signals/2025-01-01.md", "- A [id:a] [ts:1735689600001]\n");
  Write("facts/2024-05-01.md", "- Old [id:f] [ts:1714521600000]\n");
  ASSERT_THAT(store_->Reindex(), IsOk());
  // Ids rise in the order files are indexed, so sorting by id shows the order of the pass: the
  // four documents in a fixed order, then memory, signals and facts, each by name. The digits of
  // the day files sort before "notes.md". The subfolder and the .txt file are absent.
  EXPECT_EQ(Query("SELECT path FROM files ORDER BY id"),
            (std::vector<std::string>{"SOUL.md", "AGENTS.md", "USER.md", "MEMORY.md", "memory/2025-01-01.md",
                                      "memory/2025-01-02.md", "memory/notes.md", "signals/2025-01-01.md",
                                      "facts/2024-05-01.md"}));
  // Ids and times are compared, not just the text: deleting and inserting the same rows again
  // would leave equal text but new ids.
  const auto before = Query("SELECT id, file_id, created FROM chunks ORDER BY id");
  const auto updated = Query("SELECT id, hash, updated FROM files ORDER BY id");
  ASSERT_THAT(store_->Reindex(), IsOk());
  EXPECT_EQ(Query("SELECT id, file_id, created FROM chunks ORDER BY id"), before);
  EXPECT_EQ(Query("SELECT id, hash, updated FROM files ORDER BY id"), updated);
  // `indexed` is false here because the file's content is unchanged, and again below for a path
  // that no longer exists.
  EXPECT_FALSE(MUST(store_->IndexFile("signals/2025-01-01.md")).indexed);

  // A day file deleted by hand loses its rows; indexing a vanished path reports nothing.
  fs::remove(AgentPath("memory/2025-01-02.md"));
  ASSERT_THAT(store_->Reindex(), IsOk());
  EXPECT_EQ(Query("SELECT count(*) FROM files WHERE path = 'memory/2025-01-02.md'"), std::vector<std::string>{"0"});
  fs::remove(AgentPath("memory/notes.md"));
  // Although nothing is reported as indexed, the call still removes the rows of the vanished file.
  IndexFileResult r = MUST(store_->IndexFile("memory/notes.md"));
  EXPECT_FALSE(r.indexed);
  EXPECT_EQ(Query("SELECT count(*) FROM files WHERE path = 'memory/notes.md'"), std::vector<std::string>{"0"});
}

TEST_F(StoreTest, HandEditsRecutTheFileAndKeepFittingEntityLists) {
  Write("signals/2025-01-01.md",
        "- Met Anna in Berlin [id:a] [ts:1735689600001] [supersedes:x,y]\n"
        "- Likes tea [id:b] [ts:1735689600002]\n");
  ASSERT_THAT(store_->Reindex(), IsOk());
  // The body passed here is the one the list was made from; whether it still fits after an edit
  // decides if the list stays.
  ASSERT_THAT(store_->UpdateSignalEntities("a", "Met Anna in Berlin", std::vector<std::string>{"Anna", "Berlin"}),
              IsOk());
  ASSERT_THAT(store_->UpdateSignalEntities("b", "Likes tea", std::vector<std::string>{}), IsOk());
  EXPECT_EQ(Query("SELECT successor, parent FROM supersedes_edges ORDER BY parent"),
            (std::vector<std::string>{"a|x", "a|y"}));

  // Editing b's body clears b's names and keeps a's; dropping one supersedes id drops its edge.
  Write("signals/2025-01-01.md",
        "# my notes\n"
        "- Met Anna in Berlin [id:a] [ts:1735689600001] [supersedes:x]\n"
        "- Likes green tea [id:b] [ts:1735689600002]\n");
  // The new heading moves both bullets to other offsets. The list of a survives that because its
  // body is the same, while b's body changed, so its list goes back to NULL.
  ASSERT_THAT(store_->Reindex(), IsOk());
  EXPECT_EQ(Query("SELECT fact_id, entities FROM chunks ORDER BY fact_id"),
            (std::vector<std::string>{"a|[\"Anna\",\"Berlin\"]", "b|NULL"}));
  EXPECT_EQ(Query("SELECT successor, parent FROM supersedes_edges"), std::vector<std::string>{"a|x"});

  // A Signal removed by hand leaves the edges in which it was the successor.
  Write("signals/2025-01-01.md", "- Likes green tea [id:b] [ts:1735689600002]\n");
  ASSERT_THAT(store_->Reindex(), IsOk());
  // Only the line that names a successor can change its edges: a line that is still there without
  // an id drops that edge, as above, but a line that is gone altogether drops none.
  EXPECT_EQ(Query("SELECT successor, parent FROM supersedes_edges"), std::vector<std::string>{"a|x"});
  EXPECT_EQ(Query("SELECT count(*) FROM chunks"), std::vector<std::string>{"1"});
}

TEST_F(StoreTest, NullColumnsForEmptyValues) {
  Write("memory/2025-01-01.md", "### 00:00 user [ts:1735689600000]\nHi\n");
  Write("MEMORY.md", "para\n");
  ASSERT_THAT(store_->Reindex(), IsOk());
  // MEMORY.md is indexed first although it was written second, so its paragraph, with every column
  // NULL, is the first row. The turn heading carries only a time; the values it lacks are stored
  // as NULL and not as empty text.
  EXPECT_EQ(Query("SELECT fact_id, ts, stream, body_hash, entities FROM chunks ORDER BY id"),
            (std::vector<std::string>{"NULL|NULL|NULL|NULL|NULL", "NULL|1735689600000|NULL|NULL|NULL"}));
}

// A Signal id met twice used to stop every Reindex at that file for good.
TEST_F(StoreTest, DuplicateSignalIDIsIndexedAsTextAndTheReindexGoesOn) {
  Write("signals/2025-01-01.md", "- Likes tea [id:dup] [ts:1735689600001]\n- Again [id:dup] [ts:1735689600002]\n");
  // A space sorts before a dot, so this copy is indexed before "2025-01-01.md" and gets the id.
  // That is why the message names the other file, and why both of its lines end up without an id:
  // one row with "dup", two with NULL.
  Write("signals/2025-01-01 (conflict copy).md", "- Likes tea [id:dup] [ts:1735689600001]\n");
  Write("signals/2025-01-05.md", "- Later [id:later] [ts:1736035200000]\n");
  LogCapture log;
  ASSERT_THAT(store_->Reindex(), IsOk());
  EXPECT_TRUE(log.Contains("memory: Signal id \"dup\" in signals/2025-01-01.md of Agent main is already indexed"));
  // The file that sorts after the duplicates was still reached.
  EXPECT_EQ(MUST(store_->GetSignal("later")).body, "Later");
  EXPECT_EQ(Query("SELECT count(*) FROM chunks WHERE fact_id = 'dup'"), std::vector<std::string>{"1"});
  EXPECT_EQ(Query("SELECT count(*) FROM chunks WHERE fact_id IS NULL"), std::vector<std::string>{"2"});
  // The text stays findable as text, and nothing changes on the next pass.
  const auto rows = Query("SELECT id, fact_id FROM chunks ORDER BY id");
  // The lines kept as text must not look new to the second pass, or their rows would be made again
  // with other ids.
  ASSERT_THAT(store_->Reindex(), IsOk());
  EXPECT_EQ(Query("SELECT id, fact_id FROM chunks ORDER BY id"), rows);
}

TEST_F(StoreTest, RebuildOfAHealthyIndexOnlyReindexes) {
  Add("Likes tea", kDay0 + 1);
  Write("MEMORY.md", "x\n");
  LogCapture log;
  ASSERT_THAT(store_->Rebuild(), IsOk());
  // Generation 0, no set-aside file and an empty log together show that the index was kept; the
  // MEMORY.md row shows that the files were still read.
  EXPECT_EQ(store_->Generation(), 0);
  EXPECT_FALSE(Exists(IndexPath() + ".damaged"));
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_EQ(Query("SELECT path FROM files ORDER BY path"),
            (std::vector<std::string>{"MEMORY.md", "signals/2025-01-01.md"}));
}

TEST_F(StoreTest, RebuildAfterIntegrityFindings) {
  std::string day;
  // Long bodies spread the rows over many pages, so there are leaves to damage. The last time is
  // 399 * 40000 ms, about 4 hours and 26 minutes after the first, so all Signals belong to one day
  // file.
  for (int i = 0; i < 400; ++i) {
    day += FormatSignalBullet({.id = "sig" + std::to_string(i),
                               .body = "Signal number " + std::to_string(i) + std::string(100, 'x'),
                               .ts = kDay0 + i * 40000});
  }
  Write("signals/2025-01-01.md", day);
  ASSERT_THAT(store_->Reindex(), IsOk());
  // Closing moves the logged pages into the main file. If newer copies of them stayed in the log,
  // SQLite would read those and never meet the bytes overwritten below.
  ASSERT_THAT(store_->Close(), IsOk());
  store_.reset();
  Open();
  // Overwrite the cell pointers of a leaf page of a table (not a root, which the check needs
  // to walk the tree) under the open Store: the quick check reports what it finds there.
  {
    std::vector<std::string> roots = Query("SELECT rootpage FROM sqlite_master");
    const int64_t page_size = std::stoll(Query("PRAGMA page_size").at(0));
    std::string file = base::testing::ReadFileOrDie(IndexPath());
    std::vector<int64_t> leaves;
    // Pages count from 1, so page n starts at (n - 1) * page_size. Page 1 is passed over because
    // it begins with the file header and holds the schema.
    for (int64_t page = 2; page * page_size <= static_cast<int64_t>(file.size()); ++page) {
      bool root = std::find(roots.begin(), roots.end(), std::to_string(page)) != roots.end();
      // In SQLite's file format a page whose first byte is 0x0D is a leaf of a table.
      if (!root && file[(page - 1) * page_size] == 0x0D) leaves.push_back(page);
    }
    ASSERT_GT(leaves.size(), 2u);
    int fd = ::open(IndexPath().c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    std::string junk(40, '\xff');
    // The header of a leaf page is 8 bytes long and the cell pointers follow it, two bytes each.
    // The 40 bytes replace 20 pointers with 0xFFFF, an offset that lies outside the page.
    ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), (leaves[leaves.size() / 2] - 1) * page_size + 8), 40);
    ::close(fd);
  }
  LogCapture log;
  ASSERT_THAT(store_->Rebuild(), IsOk());
  EXPECT_EQ(store_->Generation(), 1);
  // Depending on where the damaged leaf sits in the tree, SQLite either lists findings or
  // stops the check itself with "malformed" (code 11); both are damage and both rebuild.
  EXPECT_TRUE(log.Contains("memory: rebuilding damaged index for Agent main: memory: index failed its integrity check: "
                           "*** in database main ***") ||
              log.Contains("memory: rebuilding damaged index for Agent main: memory: check index: "
                           "database disk image is malformed (11)"))
      << ::testing::PrintToString(log.Lines());
  EXPECT_TRUE(log.Contains("memory: rebuilt index for Agent main"));
  EXPECT_TRUE(Exists(IndexPath() + ".damaged"));
  // All 400 come from the day file, since the rebuild starts with an empty index.
  EXPECT_EQ(MUST(store_->CountSignals()), 400);
  // The new file has every index of a fresh one, and they hold every row.
  EXPECT_EQ(Query("SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_chunks_%' ORDER BY name"),
            (std::vector<std::string>{"idx_chunks_body_hash", "idx_chunks_fact_id_unique", "idx_chunks_file",
                                      "idx_chunks_last_char", "idx_chunks_next_to_last_char", "idx_chunks_nul",
                                      "idx_chunks_stream", "idx_chunks_ts"}));
  EXPECT_EQ(Query("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  // INDEXED BY makes the statement fail when that index is missing or cannot serve the query, so
  // the count is known to come from idx_chunks_ts.
  EXPECT_EQ(Query("SELECT count(*) FROM chunks INDEXED BY idx_chunks_ts WHERE ts > 0"),
            std::vector<std::string>{"400"});
  // The trigram index, which the new file filled without, is made again and holds every row
  // (the check compares it with the rows).
  Query("INSERT INTO text_trigrams(text_trigrams, rank) VALUES ('integrity-check', 1)");
  // The three letters occur in "Signal", which every body holds, so the search must find each of
  // the 400 rows.
  EXPECT_EQ(Query("SELECT count(*) FROM text_trigrams WHERE text_trigrams MATCH '\"ign\"'"),
            std::vector<std::string>{"400"});
}

// Random bytes over pages in the middle of the index leave its header and schema readable: the
// open finds the damage anyway and rebuilds as for a damaged header, before anything reads it.
TEST_F(StoreTest, DamageInsideTheIndexIsFoundAtOpen) {
  std::string day;
  for (int i = 0; i < 400; ++i) {
    day += FormatSignalBullet({.id = "sig" + std::to_string(i),
                               .body = "Signal number " + std::to_string(i) + std::string(100, 'x'),
                               .ts = kDay0 + i * 40000});
  }
  Write("signals/2025-01-01.md", day);
  ASSERT_THAT(store_->Reindex(), IsOk());
  ASSERT_THAT(store_->Close(), IsOk());
  store_.reset();
  {
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 random(93);
    std::string junk(8192, '\0');
    for (char& c : junk) c = static_cast<char>(random());
    int fd = ::open(IndexPath().c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // The write starts at 4096, behind page 1, so the header and the start of the schema stay
    // readable and opening the file alone would not show the damage.
    ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), 4096), 8192);  // pages 2 and 3
    ::close(fd);
  }
  LogCapture log;
  Open();
  // "Replacing" is the message of the open path; RebuildLocked writes "rebuilding". The damage was
  // thus found before the Store was handed out.
  EXPECT_TRUE(log.Contains("memory: replacing damaged index for Agent main: "))
      << ::testing::PrintToString(log.Lines());
  EXPECT_TRUE(Exists(IndexPath() + ".damaged"));
  ASSERT_THAT(store_->Reindex(), IsOk());
  EXPECT_EQ(MUST(store_->CountSignals()), 400);
  EXPECT_EQ(Query("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

// Checkpoints the log into the file and overwrites the file's header under the open Store.
void CorruptUnderOpenStore(const std::string& index_path) {
  // Without this step the current pages could still be served from the log, and the overwritten
  // header might go unnoticed. TRUNCATE also empties the log once its pages are copied.
  QueryFile(index_path, "PRAGMA wal_checkpoint(TRUNCATE)");
  int fd = ::open(index_path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  // The database header is 100 bytes long, so exactly that is replaced and the pages behind it are
  // left as they are.
  std::string junk(100, 'j');
  ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), 0), 100);
  ::close(fd);
}

// Waits until `n` reaches 2, for at most ten seconds (the test then fails instead of hanging).
void WaitForBoth(const std::atomic<int>& n) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (n.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_GE(n.load(), 2) << "the other reader never got there";
}

// Runs `fn` on two threads that are both inside the guarded read at once.
void TwoReadersAtOnce(Store& store, const std::function<base::Error(sql::Conn&, std::atomic<int>&)>& fn) {
  // Counts for one pair of readers, so each call starts again from zero.
  std::atomic<int> inside{0};
  auto reader = [&] { EXPECT_THAT(store.Read([&](sql::Conn& conn) { return fn(conn, inside); }), IsOk()); };
  std::thread a(reader), b(reader);
  a.join();
  b.join();
}

TEST_F(StoreTest, TwoReadersMeetingDamageMakeOneRebuild) {
  std::string id = Add("Likes tea", kDay0 + 1);
  // Two reader connections exist before the damage, so both readers meet it in a query.
  TwoReadersAtOnce(*store_, [](sql::Conn&, std::atomic<int>& inside) -> base::Error {
    // Neither reader leaves before the other has entered, so one connection cannot serve both in
    // turn and a second has to be opened.
    inside++;
    WaitForBoth(inside);
    return {};
  });
  CorruptUnderOpenStore(IndexPath());
  LogCapture log;
  std::atomic<int> runs{0};
  TwoReadersAtOnce(*store_, [&](sql::Conn& conn, std::atomic<int>& failed) -> base::Error {
    runs++;
    sql::Stmt st = TRY(conn.Prepare("SELECT count(*) FROM chunks"));
    base::Result<bool> row = st.Step();
    if (!row.ok()) {
      failed++;
      // Both readers must have failed on the old index before either returns. Otherwise the first
      // could finish its repair before the second had looked, and the race for the rebuild would
      // not take place.
      WaitForBoth(failed);
      return row.error();
    }
    return {};
  });
  // Each of the two readers runs once into the damage and once more on the new index.
  EXPECT_EQ(runs.load(), 4);
  // Both report generation 0. The one that gets write_mu_ second finds 1 and returns without a
  // rebuild of its own.
  EXPECT_EQ(store_->Generation(), 1);
  int rebuilds = 0;
  for (const std::string& l : log.Lines()) rebuilds += l.find("memory: rebuilt index") != std::string::npos;
  EXPECT_EQ(rebuilds, 1);
  EXPECT_EQ(MUST(store_->GetSignal(id)).body, "Likes tea");
}

// A rebuild that fails half way used to leave a closed handle until the app restarted.
TEST_F(StoreTest, FailedRebuildIsRetriedByTheNextOperation) {
  std::string id = Add("Likes tea", kDay0 + 1);
  // The folder is not empty, so a plain remove of the older copy fails and the rebuild stops after
  // the old index has been closed, before a new one exists.
  fs::create_directories(IndexPath() + ".damaged/blocker");  // the older copy cannot be removed
  CorruptUnderOpenStore(IndexPath());
  LogCapture log;
  EXPECT_THAT(store_->GetSignal(id), ErrorHasSubstr("memory: remove older damaged index: remove "));
  // There is no index at all now, and kErrIndexMissing counts as damage. The generation is still
  // 0, so this read attempts the whole rebuild again and meets the same obstacle.
  EXPECT_THAT(store_->CountSignals(), ErrorHasSubstr("memory: remove older damaged index"));
  // Writes come to the same repair and must report its error too.
  EXPECT_THAT(store_->AppendSignal({.body = "More", .ts = kDay0 + 100000}),
              ErrorHasSubstr("memory: remove older damaged index"));
  fs::remove_all(IndexPath() + ".damaged");
  EXPECT_EQ(MUST(store_->GetSignal(id)).body, "Likes tea");
  ASSERT_THAT(store_->Rebuild(), IsOk());
  // A rebuild takes its rows from the day files, so a count of 1 also shows that the refused
  // "More" was not left behind in one.
  EXPECT_EQ(MUST(store_->CountSignals()), 1);
}

TEST_F(StoreTest, IndexDeletedUnderAnOpenStore) {
  std::string id = Add("Likes tea", kDay0 + 1);
  // Removes just the main file; the open Store still has its handles, and the day file with the
  // Signal is untouched.
  fs::remove(IndexPath());
  // A reader with a fresh connection finds the file gone: the index is made again.
  EXPECT_EQ(MUST(store_->GetSignal(id)).body, "Likes tea");
  EXPECT_TRUE(Exists(IndexPath()));
  // A fresh Store can see only what is on disk, so this shows that the new index is a real file at
  // the usual path and holds the Signal once.
  Reopen();
  ASSERT_THAT(store_->Reindex(), IsOk());
  EXPECT_EQ(MUST(store_->CountSignals()), 1);
}

}  // namespace
}  // namespace domain::memory
