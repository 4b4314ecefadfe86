// The cost of writing one online-database point, on both backends, beside the bare database
// operation it is built on, measured in the same run: a prepared SQLite INSERT into a plain table
// of the same database settings (WAL, synchronous NORMAL), and a hiredis SET. Rows:
//   bare SQLite INSERT / pesk WriteValue (SQLite) / SetValue via the framework adapter (SQLite)
//   bare Redis SET     / pesk WriteValue (Redis)  / SetValue via the framework adapter (Redis)
// Each is timed call by call (steady clock) over kCalls calls after kWarmUp; p50 and p99 in us.
// The Redis server is a redis-server of this program's own on loopback, without persistence.
#include "jsonOut.hpp"
#include "pesk/pykPesk.hpp"
#include "redisServer.hpp"
#include "sek/peskInterface.hpp"
#include "vorn/testing/testSupport.hpp"

#include <hiredis/hiredis.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr int kWarmUp = 200;
constexpr int kCalls = 5000;

struct Figures {
  double p50;
  double p99;
};

Figures Measure(const std::function<void(int)>& call) {
  for (int i = 0; i < kWarmUp; ++i) call(i);
  std::vector<double> us;
  us.reserve(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    const auto start = std::chrono::steady_clock::now();
    call(kWarmUp + i);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

// Prints one row (with its ratios to the baseline, if any) and adds it to the JSON results as `key`.
void Row(vorn::bench::JsonOut& out, const char* key, const char* name, const Figures& f, const Figures* baseline) {
  out.Add(key, {{"p50_us", f.p50}, {"p99_us", f.p99}});
  if (baseline) {
    std::printf("%-44s p50 %8.2f us  p99 %8.2f us   (x%.2f / x%.2f of the bare operation)\n", name, f.p50, f.p99,
                f.p50 / baseline->p50, f.p99 / baseline->p99);
  } else {
    std::printf("%-44s p50 %8.2f us  p99 %8.2f us\n", name, f.p50, f.p99);
  }
}

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench_pesk_write: %s\n", what);
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  vorn::bench::JsonOut out(argc, argv);  // --benchmark_out=FILE: the rows as JSON
  vorn::testing::TempDir dir;
  const std::string file = (dir.Path() / "pesk.db").string();
  const network::uri uri("pyk.pesk:///juv/cs/vorn/mon/heartbeat");

  // --- SQLite ---
  sqlite3* db = nullptr;
  const std::string bareFile = (dir.Path() / "bare.db").string();
  Check(sqlite3_open(bareFile.c_str(), &db) == SQLITE_OK, "cannot open the bare database");
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                   "CREATE TABLE t (k TEXT, v REAL, ts INTEGER)", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t (k, v, ts) VALUES (?1, ?2, ?3)", -1, &insert, nullptr);
  const Figures bareInsert = Measure([&](int i) {
    sqlite3_bind_text(insert, 1, "/juv/cs/vorn/mon/heartbeat", -1, SQLITE_STATIC);
    sqlite3_bind_double(insert, 2, i * 0.5);
    sqlite3_bind_int64(insert, 3, i);
    Check(sqlite3_step(insert) == SQLITE_DONE, "bare insert failed");
    sqlite3_reset(insert);
  });
  sqlite3_finalize(insert);
  sqlite3_close(db);

  juv::pesk::PykPesk sqlitePesk(file);
  auto sqlitePoint = sqlitePesk.CreateDataPointByValue<double>(uri, 0.0);
  const Figures sqliteWrite = Measure([&](int i) { sqlitePoint->WriteValue(i * 0.5); });
  sek::PeskInterface sqliteInterface("pyk.pesk:///juv/cs/vorn/");
  sqliteInterface.GetPeskAdapter().Connect(file, std::chrono::milliseconds(1000));
  const Figures sqliteSet = Measure([&](int i) { Check(sqliteInterface.SetValue("mon/heartbeat", i * 0.5), "SetValue failed"); });

  // --- Redis ---
  vorn::testing::RedisServer server(false);
  redisContext* c = redisConnect("127.0.0.1", server.Port());
  Check(c && !c->err, "cannot connect to redis-server");
  const Figures bareSet = Measure([&](int i) {
    auto* r = static_cast<redisReply*>(redisCommand(c, "SET bench:key %s", std::to_string(i * 0.5).c_str()));
    Check(r && r->type == REDIS_REPLY_STATUS, "bare SET failed");
    freeReplyObject(r);
  });
  redisFree(c);
  juv::pesk::PykPesk redisPesk(server.Address());
  auto redisPoint = redisPesk.CreateDataPointByValue<double>(uri, 0.0);
  const Figures redisWrite = Measure([&](int i) { redisPoint->WriteValue(i * 0.5); });
  sek::PeskInterface redisInterface("pyk.pesk:///juv/cs/vorn/");
  redisInterface.GetPeskAdapter().Connect(server.Address(), std::chrono::milliseconds(1000));
  const Figures redisSet = Measure([&](int i) { Check(redisInterface.SetValue("mon/heartbeat", i * 0.5), "SetValue failed"); });

  std::printf("Point write cost, %d calls each (p50, p99)\n", kCalls);
  Row(out, "bare_sqlite_insert", "bare SQLite INSERT (WAL, synchronous NORMAL)", bareInsert, nullptr);
  Row(out, "write_value/sqlite", "pesk WriteValue, SQLite", sqliteWrite, &bareInsert);
  Row(out, "set_value/sqlite", "sek::PeskInterface::SetValue, SQLite", sqliteSet, &bareInsert);
  Row(out, "bare_redis_set", "bare Redis SET (hiredis)", bareSet, nullptr);
  Row(out, "write_value/redis", "pesk WriteValue, Redis", redisWrite, &bareSet);
  Row(out, "set_value/redis", "sek::PeskInterface::SetValue, Redis", redisSet, &bareSet);
  return out.Write() ? 0 : 1;
}
