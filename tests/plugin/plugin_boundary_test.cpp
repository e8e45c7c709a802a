// No C++ exception leaves the plug-in: an export or an effect callback that
// meets one (here, allocations forced to fail on the calling thread) logs one
// line, returns its failure result, writes silence where it outputs audio,
// and leaves the plug-in usable.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/allocation_counter.h"
#include "tests/plugin/plugin_fixture.h"

namespace {
using namespace kiv_host;
using namespace Ondrel::KIV3;

constexpr unsigned kFrames = 256;

// A log callback that allocates nothing, for lines delivered while
// allocations fail.
std::atomic<int> g_failureLines{0};
char g_lastLine[1024];
void KeepLastLine(PluginLogLevel, const char* text) {
  std::snprintf(g_lastLine, sizeof g_lastLine, "%s", text);
  if (std::strstr(text, " failed: ") != nullptr) g_failureLines.fetch_add(1);
}

class AtTheBoundary : public LoadedPlugin {
 protected:
  void SetUp() override {
    LoadedPlugin::SetUp();
    g_failureLines = 0;
    g_lastLine[0] = '\0';
  }
  // Runs `call` with every allocation of this thread failing; the lines it
  // logs are counted.
  template <typename Call>
  auto Failing(Call call) {
    x().RegisterLogCallback(KeepLastLine);
    const auto result = [&] {
      kiv_test::AllocationFailure failing;
      return call();
    }();
    x().RegisterLogCallback(CollectLog);
    return result;
  }
  // The boundary's line: one, and the last.
  void ExpectOneLine(const std::string& text) {
    EXPECT_EQ(g_failureLines.load(), 1);
    EXPECT_EQ(std::string(g_lastLine), text);
  }
};

TEST_F(AtTheBoundary, InitThatRunsOutOfMemoryLeavesNoHub) {
  EXPECT_EQ(Failing([&] { return x().Init(kFrames, 0, false); }), QNResult_AllocFailed);
  ExpectOneLine("export_Init failed: out of memory");
  EXPECT_FALSE(x().IsInitialized());
  ASSERT_EQ(x().Init(kFrames, 0, false), QNResult_Ok) << "a later initialisation succeeds";
  EXPECT_EQ(Render(kFrames).size(), 2 * kFrames);
}

TEST_F(AtTheBoundary, ExportsThatRunOutOfMemoryReturnTheirFailureCode) {
  ASSERT_EQ(x().Init(kFrames, 0, false), QNResult_Ok);
  const QNAudioRaycastResult result{};
  EXPECT_EQ(Failing([&] { return x().SetRaycastResults(&result, 1); }), QNResult_AllocFailed);
  ExpectOneLine("export_SetRaycastResults failed: out of memory");
  g_failureLines = 0;
  EXPECT_EQ(Failing([&] { return x().RegisterPointSourceUniqueID(5, 1.5f); }), QNResult_AllocFailed);
  ExpectOneLine("export_RegisterPointSourceUniqueID failed: out of memory");
  EXPECT_EQ(x().SetRaycastResults(&result, 1), QNResult_Ok) << "the plug-in goes on";
}

TEST_F(AtTheBoundary, CreateThatRunsOutOfMemoryFails) {
  ASSERT_EQ(x().Init(kFrames, 0, false), QNResult_Ok);
  EffectInstance instance(Effect("KIV Spatializer"));
  EXPECT_EQ(Failing([&] { return instance.Create(); }), 1);
  ExpectOneLine("Spatializer::CreateCallback failed: out of memory");
  EXPECT_EQ(instance.Release(), 1) << "there is no instance record to release";
}

// The first block of an instance created before the hub creates its source,
// which allocates in the engine: the block fails with silence, the
// hub-instance mutex is released, and the next block gets its source.
TEST_F(AtTheBoundary, ProcessThatRunsOutOfMemoryWritesSilence) {
  EffectInstance& instance = Spatializer();
  ASSERT_EQ(x().Init(kFrames, 0, false), QNResult_Ok);
  const std::vector<float> in = InterleavedSine(kFrames, 2, 500.0f, 0.5f, 0);
  std::vector<float> out(in.size(), 9.0f);
  EXPECT_EQ(Failing([&] { return instance.Process(in.data(), out.data(), kFrames, 2, 2); }), 1);
  ExpectOneLine("Spatializer::ProcessCallback failed: out of memory");
  EXPECT_EQ(out, std::vector<float>(out.size(), 0.0f));
  std::fill(out.begin(), out.end(), 9.0f);
  for (int block = 0; block < 3; ++block) EXPECT_EQ(instance.Process(in.data(), out.data(), kFrames, 2, 2), 0);
  EXPECT_EQ(out, std::vector<float>(out.size(), 0.0f));
  EXPECT_NE(instance.GetParameter(1), kNoSourceParameter) << "the source exists";
  EXPECT_EQ(x().Destroy(), QNResult_Ok);
}

// A copy of the library, so that its effect table is surely not built yet.
TEST_F(AtTheBoundary, DefinitionsThatRunOutOfMemoryOfferNoEffectsUntilBuilt) {
  const std::string copy = ::testing::TempDir() + "kiv_boundary_test_copy.so";
  std::filesystem::copy_file(KIV_PLUGIN_LIBRARY_PATH, copy, std::filesystem::copy_options::overwrite_existing);
  {
    PluginLibrary fresh(copy);
    ASSERT_TRUE(fresh.ok()) << fresh.error();
    fresh.exports().RegisterLogCallback(KeepLastLine);
    HostAudioEffectDefinition** definitions = nullptr;
    {
      kiv_test::AllocationFailure failing;
      EXPECT_EQ(fresh.entry_point()(&definitions), 0);
    }
    EXPECT_EQ(definitions, nullptr);
    ExpectOneLine("UnityGetAudioEffectDefinitions failed: out of memory");
    EXPECT_EQ(fresh.entry_point()(&definitions), 3) << "the next call builds the table";
    ASSERT_NE(fresh.Definition("KIV Mixer"), nullptr);
    EXPECT_EQ(fresh.Definition("KIV Spatializer")->parameter_count, 42u);
    fresh.exports().RegisterLogCallback(nullptr);
  }
  std::filesystem::remove(copy);
}

}  // namespace
