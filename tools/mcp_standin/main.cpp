// Stand-in MCP server over stdio: one JSON-RPC message per line. It answers
// "initialize" with its identity, "tools/list" with no tools and "ping" with
// an empty result; other requests get "method not found"; notifications get
// no answer.
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

namespace {

nlohmann::json answer(const nlohmann::json& req) {
  const std::string method = req.value("method", "");
  nlohmann::json out = {{"jsonrpc", "2.0"}, {"id", req["id"]}};
  if (method == "initialize") {
    out["result"] = {{"protocolVersion", "2024-11-05"},
                     {"capabilities", {{"tools", nlohmann::json::object()}}},
                     {"serverInfo", {{"name", "spindrake-mcp"}, {"version", "0.1-standin"}}}};
  } else if (method == "tools/list") {
    out["result"] = {{"tools", nlohmann::json::array()}};
  } else if (method == "ping") {
    out["result"] = nlohmann::json::object();
  } else {
    out["error"] = {{"code", -32601}, {"message", "method not found: " + method}};
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--version") {
    std::cout << "spindrake-mcp stand-in 0.1\n";
    return 0;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    auto req = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (req.is_discarded() || !req.is_object()) {
      std::cout << R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})" << '\n'
                << std::flush;
      continue;
    }
    if (!req.contains("id")) {
      continue;
    }
    std::cout << answer(req).dump() << '\n' << std::flush;
  }
  return 0;
}
