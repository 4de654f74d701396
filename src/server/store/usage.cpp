/*
 * Stores token counts per engine and turns them into a usage report. A recorded row carries its
 * time as text, and the report finds its rows by comparing that text with two lower bounds taken
 * from one reading of the clock. The longer span feeds a list of local calendar days, the
 * seven-day span feeds the percentages. Any failed statement ends the call with its error, so no
 * partial report is returned.
 */
#include "server/store/db.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <map>

#include "server/core/clock.hpp"
#include "server/core/engine_table.hpp"
#include "server/core/record.hpp"
#include "server/store/sqlite.hpp"

namespace server {

using nlohmann::json;

namespace {

constexpr std::int64_t kWeekSeconds = 604'800;
// 85 days, one more than the list shows, so the oldest local day is covered from its midnight even
// when a clock change lengthens the span.
constexpr std::int64_t kHistorySeconds = 7'344'000;
constexpr int kDailyDays = 84;


std::string date_text(std::chrono::year_month_day ymd) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

// A tokens percentage of the budget: capped at 100 (also when it is not a number), one decimal,
// halves rounded away from zero.
double percent_of(double tokens, double budget) {
  double p = tokens / budget * 100.0;
  // 0 tokens of a budget of 0 is not a number, which `std::min` would let through; 5 tokens of 0
  // is infinite and the cap takes it.
  p = std::isnan(p) ? 100.0 : std::min(p, 100.0);
  return std::round(p * 10.0) / 10.0;
}

}  // namespace

Status Db::record_usage(std::string_view engine, std::uint64_t tokens, std::optional<std::string_view> at) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::string time = at ? std::string(*at) : server::now();
  DB_TRY(st, prepare(conn_.get(), "INSERT INTO usage(at,engine,tokens) VALUES (?1,?2,?3)"));
  DB_CHECK(st.bind(1, std::string_view(time)));
  DB_CHECK(st.bind(2, engine));
  // A count above the signed maximum would turn negative in the cast, so it is stored as that
  // maximum.
  DB_CHECK(st.bind(3, static_cast<std::int64_t>(std::min(tokens, kMax))));
  return st.run();
}

Result<json> Db::usage(double budget) {
  using namespace std::chrono;
  auto now = system_clock::now();

  // Today in the server's local time zone.
  std::time_t t = system_clock::to_time_t(now);
  std::tm local{};
  if (!::localtime_r(&t, &local)) return fail(ApiError::failure("cannot read the local time"));
  sys_days today{year_month_day{year{local.tm_year + 1900}, month{static_cast<unsigned>(local.tm_mon + 1)},
                                day{static_cast<unsigned>(local.tm_mday)}}};

  // The bounds are compared as text with the stored times, so they are written in their form.
  std::string week_start = clock_text::rfc3339_offset(now - seconds{kWeekSeconds});
  std::string history_start = clock_text::rfc3339_offset(now - seconds{kHistorySeconds});

  std::map<std::string, std::int64_t> by_day;
  {
    DB_TRY(st, prepare(conn_.get(),
                       "SELECT date(at,'localtime'), COALESCE(SUM(tokens),0) FROM usage WHERE at>=?1 GROUP BY 1"));
    DB_CHECK(st.bind(1, std::string_view(history_start)));
    for (;;) {
      DB_TRY(row, st.step());
      if (!row) break;
      // A time SQLite cannot read as a date gives a NULL day, and its tokens are left out.
      if (auto day_text = st.text(0)) by_day[*day_text] = st.int64(1);
    }
  }

  json daily = json::array();
  // Runs from 83 days ago to today, oldest first; a day without rows gets 0.
  for (int k = kDailyDays - 1; k >= 0; --k) {
    std::string date = date_text(year_month_day{today - days{k}});
    auto it = by_day.find(date);
    daily.push_back({{"date", date}, {"tokens", it == by_day.end() ? std::int64_t{0} : it->second}});
  }

  double total = 0;
  json by_engine = json::array();
  for (std::string_view agent : engine_table::kIds) {
    DB_TRY(st, prepare(conn_.get(), "SELECT COALESCE(SUM(tokens),0) FROM usage WHERE at>=?1 AND engine=?2"));
    DB_CHECK(st.bind(1, std::string_view(week_start)));
    DB_CHECK(st.bind(2, std::string_view(agent)));
    DB_TRY(row, st.step());
    double sum = row ? static_cast<double>(st.int64(0)) : 0.0;
    total += sum;
    by_engine.push_back({{"engine", agent}, {"percent", percent_of(sum, budget)}});
  }

  // The total is rounded from the raw sums, so the rounded shares may not add up to it.
  return json{{"window", "7d"},
              {"percent", percent_of(total, budget)},
              {"resetsAt", clock_text::rfc3339_offset(now + seconds{kWeekSeconds})},
              {"daily", std::move(daily)},
              {"byEngine", std::move(by_engine)}};
}

}  // namespace server
