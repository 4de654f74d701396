#include "server/store/sqlite.hpp"

namespace server {

using nlohmann::json;

Result<Stmt> prepare(Db::Conn* conn, const std::string& sql) {
  if (!conn || !conn->db) return fail(ApiError::internal("database is not open"));
  return conn->prepare(sql);
}

bool newest_first(Table table) { return table == Table::threads || table == Table::notifications; }

std::string table_sql(std::string_view before, Table table, std::string_view after) {
  std::string sql(before);
  sql += table_name(table);
  sql += after;
  return sql;
}

std::string text_member(const json& record, const char* key) {
  if (!record.is_object()) return {};
  auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

Result<json> parse_json(const std::string& text) {
  try {
    return json::parse(text);
  } catch (const std::exception& e) {
    return fail(ApiError::internal(e));
  }
}

}  // namespace server
