#include "domain/memory/test_support.h"

#include <sqlite3.h>

#include <algorithm>

#include "domain/memory/db.h"

namespace domain::memory::testing {

class LogCapture::Sink final : public base::log::Sink {
 public:
  void Write(std::string_view record) override {
    base::MutexLock lock(mu_);
    lines_.emplace_back(record);
  }
  std::vector<std::string> Lines() {
    base::MutexLock lock(mu_);
    return lines_;
  }

 private:
  base::Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) { previous_ = base::log::SetSink(sink_); }
LogCapture::~LogCapture() { base::log::SetSink(previous_); }
std::vector<std::string> LogCapture::Lines() { return sink_->Lines(); }
bool LogCapture::Contains(std::string_view text) {
  std::vector<std::string> lines = Lines();
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

std::vector<std::string> QueryFile(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::vector<std::string> rows;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "open " << path << ": " << sqlite3_errmsg(db);
    sqlite3_close(db);
    return rows;
  }
  sqlite3_busy_timeout(db, 5000);
  sql::RegisterWordTokenizer(db);  // the word index's triggers and drops need it
  const char* tail = sql.c_str();
  while (*tail != '\0') {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, tail, -1, &st, &tail) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
      break;
    }
    if (st == nullptr) continue;
    rows.clear();
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (i > 0) row += "|";
        const unsigned char* t = sqlite3_column_text(st, i);
        row += t ? reinterpret_cast<const char*>(t) : "NULL";
      }
      rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return rows;
}

StoreTest::StoreTest()
    : root_(MUST(platform::paths::NewProfileRoot(dir_.path()))), clock_(base::FromUnixMilli(kDay0)) {}

void StoreTest::Open() { store_ = MUST(Store::OpenAt(root_, "main", {.clock = &clock_})); }

void StoreTest::Reopen() {
  if (store_) {
    EXPECT_THAT(store_->Close(), base::testing::IsOk());
  }
  store_.reset();
  Open();
}

std::string StoreTest::Add(std::string body, int64_t ts, std::vector<std::string> supersedes) {
  AppendSignalResult r =
      MUST(store_->AppendSignal({.body = std::move(body), .ts = ts, .supersedes = std::move(supersedes)}));
  EXPECT_FALSE(r.deduped);
  return r.signal_id;
}

}  // namespace domain::memory::testing
