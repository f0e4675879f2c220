// The cost of one call of a cached script instance over a page of about
// 30 KB, next to the same Lua work done on a bare Lua state, so the
// difference is what the script host adds to each call.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <lua.hpp>
#include <memory>
#include <string>

#include "logging/log_file.h"
#include "lua/instance_cache.h"
#include "lua/runners.h"
#include "server/server.h"
#include "vyr/uri.h"
#include "vyr/util_types.h"

namespace {

using namespace quorvane;

// An inventory page shaped like the game's (rows of item links).
std::string realisticPage() {
  std::string rows;
  for (int i = 0; rows.size() < 29600; ++i) {
    rows += "<tr><td><img src=\"/images/itemimages/item" + std::to_string(i % 97) +
            ".gif\" class=hand onClick='descitem(" + std::to_string(100000 + i) +
            ")'></td><td valign=top><b class=\"ircm\">item number " + std::to_string(i) +
            "</b>&nbsp;<span>(" + std::to_string(i % 7 + 1) +
            ")</span><font size=1><br>[<a href=\"inv_use.php?pwd=0123456789abcdef&which=3&whichitem=" +
            std::to_string(i) + "\">use</a>]</font></td></tr>\n";
  }
  return "<html><head><title>The Kingdom of Vyr</title></head><body><table class=guts>" + rows +
         "</table></body></html>";
}

const std::string& page() {
  static const std::string p = realisticPage();
  return p;
}

// A script that does some work of its own over the page.
const char* kWorkingScript =
    "return function(p)\n"
    "  local n = 0\n"
    "  for _ in p.text:gmatch('whichitem=(%d+)') do n = n + 1 end\n"
    "  return (p.text:gsub('</body>', '<!-- ' .. n .. ' items --></body>'))\n"
    "end\n";

// The process's working directory: a scratch copy of the default scripts
// plus the working script, and the text logs, as the program has them.
struct Workspace {
  Workspace() {
    char pattern[] = "/tmp/quorvane-lua-bench-XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    dir = pattern;
    std::filesystem::copy(std::filesystem::path(QV_REPO_DIR) / "scripts", dir / "scripts");
    std::filesystem::current_path(dir);
    std::ofstream("scripts/working.lua") << kWorkingScript;
    global = std::make_shared<GlobalRefStuff>();
    global->luaLogHandle = std::make_shared<LogFile>("lua-log.txt");
    global->timingLogHandle = std::make_shared<LogFile>("timing-log.txt");
    global->downloadLogHandle = std::make_shared<LogFile>("files-downloaded.txt");
    global->httpLogHandle = std::make_shared<LogFile>("http-log.txt");
    // The server's own log writer, so its batching is part of the cost.
    startLogWriter(logQueue);
    session = std::make_shared<SessionDataType>();
    session->luaInstances = std::make_shared<LuaInstanceCache>();
  }
  ~Workspace() { std::filesystem::remove_all(dir); }

  RefType ref() const {
    RefType r;
    r.logRefStuff.logChan = logQueue;
    r.logRefStuff.httpLogChan = logQueue;
    r.otherRefStuff = OtherRefStuff{ConnectionType{}, session};
    r.stateAvailable = true;  // a logged-in session: its instances are cached
    r.globalRefStuff = global;
    return r;
  }

  std::filesystem::path dir;
  LogQueuePtr logQueue = std::make_shared<LogQueue>();
  GlobalRefPtr global;
  SessionDataPtr session;
};

Workspace& workspace() {
  static Workspace w;
  return w;
}

const Uri& requestUri() {
  static const Uri u = Uri::parse("/inventory.php?which=3");
  return u;
}

void CachedProcessPage(benchmark::State& state) {
  const RefType ref = workspace().ref();
  const FormFields params{{"which", "3"}};
  for (auto _ : state) {
    auto out = run_process_page_script(ref, requestUri(), requestUri(), page(), params);
    if (!std::holds_alternative<Text>(out)) state.SkipWithError("the script failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(page().size()));
}
BENCHMARK(CachedProcessPage)->Name("cached call: default process-page.lua")->Unit(benchmark::kMicrosecond);

void CachedPrinter(benchmark::State& state) {
  const RefType ref = workspace().ref();
  const FormFields params{{"which", "3"}};
  for (auto _ : state) {
    auto out = run_printer_script(ref, requestUri(), requestUri(), page(), params);
    if (!std::holds_alternative<Text>(out)) state.SkipWithError("the script failed");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(CachedPrinter)->Name("cached call: default printer.lua")->Unit(benchmark::kMicrosecond);

void CachedWorking(benchmark::State& state) {
  const RefType ref = workspace().ref();
  const FormFields params{{"path", "/inventory.php"}};
  for (auto _ : state) {
    auto out = run_lua_code("process", "scripts/working.lua", ref, params, page());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(CachedWorking)->Name("cached call: a script that scans the page")->Unit(benchmark::kMicrosecond);

// The same call on a bare Lua state: a table with the page and five short
// fields, the entry function called, its string copied out.
void bareCall(benchmark::State& state, const char* source) {
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  if (luaL_loadstring(L, source) != 0 || lua_pcall(L, 0, 1, 0) != 0) {
    state.SkipWithError("bare script failed to load");
    lua_close(L);
    return;
  }
  int entry = luaL_ref(L, LUA_REGISTRYINDEX);
  const char* names[] = {"path", "query", "raw_input_params", "requestpath", "requestquery"};
  for (auto _ : state) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, entry);
    lua_createtable(L, 0, 6);
    for (const char* n : names) {
      lua_pushstring(L, "/inventory.php");
      lua_setfield(L, -2, n);
    }
    lua_pushlstring(L, page().data(), page().size());
    lua_setfield(L, -2, "text");
    if (lua_pcall(L, 1, 1, 0) != 0) state.SkipWithError("bare call failed");
    size_t n = 0;
    const char* s = lua_tolstring(L, -1, &n);
    std::string out(s ? s : "", n);
    lua_pop(L, 1);
    benchmark::DoNotOptimize(out);
  }
  luaL_unref(L, LUA_REGISTRYINDEX, entry);
  lua_close(L);
}

void BareDefault(benchmark::State& state) { bareCall(state, "return function(p) return p.text end"); }
BENCHMARK(BareDefault)->Name("bare Lua: return p.text")->Unit(benchmark::kMicrosecond);

void BareWorking(benchmark::State& state) { bareCall(state, kWorkingScript); }
BENCHMARK(BareWorking)->Name("bare Lua: the scanning script")->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  workspace();
  std::printf("page: %zu bytes; scripts from %s/scripts\n", page().size(), QV_REPO_DIR);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::fflush(stdout);
  // Remove the scratch directory, then end without tearing down the cached
  // instances and the detached log writer.
  std::filesystem::remove_all(workspace().dir);
  _exit(0);
}
