// kiv-render: renders sound files, or a built-in demo, through the plug-in
// library the way the host engine drives it. See render_options.h and --help.
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include "tools/kiv-render/render_options.h"
#include "tools/kiv-render/render_session.h"

namespace {

// The plug-in library loaded unless --plugin names another. The program the
// build wrote loads the library built with it; any other copy of it (an
// installed one) loads the library installed with it, KIV_PLUGIN_INSTALLED_PATH
// relative to the folder the program runs from.
std::string DefaultPluginPath() {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) return KIV_PLUGIN_LIBRARY_PATH;
  if (fs::equivalent(self, KIV_RENDER_BUILD_PATH, error)) return KIV_PLUGIN_LIBRARY_PATH;
  const fs::path installed(KIV_PLUGIN_INSTALLED_PATH);
  if (installed.is_absolute()) return installed.string();
  return (self.parent_path() / installed).lexically_normal().string();
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  kiv_render::ParseResult parsed = kiv_render::ParseArguments(args);
  if (!parsed.ok) {
    std::cerr << "kiv-render: " << parsed.error << "\n";
    return kiv_render::kExitUsage;
  }
  if (parsed.options.help) {
    std::cout << kiv_render::UsageText();
    return kiv_render::kExitOk;
  }
  if (parsed.options.plugin_path.empty()) parsed.options.plugin_path = DefaultPluginPath();
  return kiv_render::Run(parsed.options, std::cout, std::cerr, isatty(STDERR_FILENO) != 0);
}
