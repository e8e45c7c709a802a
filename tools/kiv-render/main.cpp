// kiv-render: renders sound files, or a built-in demo, through the plug-in
// library the way the host engine drives it. See render_options.h and --help.
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "tools/kiv-render/render_options.h"
#include "tools/kiv-render/render_session.h"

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
  // The library built with this program, unless --plugin names another.
  if (parsed.options.plugin_path.empty()) parsed.options.plugin_path = KIV_PLUGIN_LIBRARY_PATH;
  return kiv_render::Run(parsed.options, std::cout, std::cerr, isatty(STDERR_FILENO) != 0);
}
