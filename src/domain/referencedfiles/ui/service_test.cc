/*
 * Tests the service against a real Manager and files in a temporary directory, with an opener that
 * records its calls instead of starting a program. Contexts for a native window and a browser
 * session show what each caller may do. OpenReferencedFile is tested separately, with a stub
 * xdg-open placed on PATH.
 */
#include "domain/referencedfiles/ui/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "domain/referencedfiles/public/referencedfiles.h"
#include "platform/callorigin/callorigin.h"
#include "platform/webapp/runtime/runtime.h"

namespace domain::referencedfiles::ui {
namespace {

using base::testing::ErrorIs;
using base::testing::IsOk;

struct ServiceFixture : ::testing::Test {
  base::testing::TempDir dir;
  std::unique_ptr<Manager> manager = Manager::New();
  std::vector<std::pair<std::string, std::string>> calls;
  // The service holds a raw pointer to the manager and the lambda writes to calls, so both are
  // declared before it and outlive it.
  ReferencedFilesService service{manager.get(), [this](const std::string& path, std::string_view action) {
                                   calls.emplace_back(path, action);
                                   return base::Error();
                                 }};
  base::Context native = platform::webapp::runtime::WithWindow(base::Context::Background(), {1, "main"});
  base::Context browser = platform::callorigin::WithBrowser(base::Context::Background(), "s1");

  std::string Cap(const std::string& name, std::string_view content) {
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // Project looks at the link.
    std::ofstream(dir.Join(name)) << content;
    Projection p = manager->Project({"agent", "[f](file://" + dir.Join(name) + ")", {}});
    return (*p.items)[0].capability;
  }
};

TEST_F(ServiceFixture, PreviewForEveryCaller) {
  std::string cap = Cap("a.md", "# hi\n");
  for (const base::Context& ctx : {native, browser}) {
    auto got = service.GetPreview(ctx, {cap});
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->text, "# hi\n");
    EXPECT_EQ(got->media_type, "text/plain; charset=utf-8");
  }
  // A background context carries no origin and is refused even with a valid capability.
  EXPECT_THAT(service.GetPreview(base::Context::Background(), {cap}),
              ErrorIs(&platform::callorigin::kErrOriginUnknown));
  EXPECT_THAT(service.GetPreview(native, {"rf_nothing"}), ErrorIs(&kErrUnavailable));
  // The native origin passes, so the null manager is what produces this error.
  ReferencedFilesService empty(nullptr);
  EXPECT_THAT(empty.GetPreview(native, {cap}), ErrorIs(&kErrNoManager));
}

TEST_F(ServiceFixture, NativeActionsOnlyFromTheWindow) {
  std::string cap = Cap("q1.pdf", "%PDF");
  // Refused before the capability is looked at: an unknown one gets the same answer.
  EXPECT_THAT(service.Open(browser, {cap}), ErrorIs(&platform::callorigin::kErrNativeRequired));
  EXPECT_THAT(service.Reveal(browser, {"rf_nothing"}), ErrorIs(&platform::callorigin::kErrNativeRequired));
  EXPECT_TRUE(calls.empty());
  EXPECT_THAT(service.Reveal(native, {cap}), IsOk());
  EXPECT_TRUE(MUST(service.Open(native, {cap})).opened);
  ASSERT_EQ(calls.size(), 2u);
  // The opener receives the file's own path even for a reveal; choosing the folder is left to
  // OpenReferencedFile.
  EXPECT_EQ(calls[0], (std::pair<std::string, std::string>{dir.Join("q1.pdf"), "reveal"}));
  EXPECT_EQ(calls[1].second, "open");
  // A capability does not outlive its file: once the file is gone the manager refuses, and the
  // call count stays at 2 because the opener is never reached.
  std::remove(dir.Join("q1.pdf").c_str());
  EXPECT_THAT(service.Open(native, {cap}), ErrorIs(&kErrUnavailable));
  EXPECT_EQ(calls.size(), 2u);
}

TEST(OpenReferencedFile, RunsXdgOpen) {
  base::testing::TempDir dir;
  std::string bin = dir.Join("bin");
  ::mkdir(bin.c_str(), 0755);
  std::string log = dir.Join("log");
  {
    // The inner scope closes the script before it is run.
    std::ofstream script(bin + "/xdg-open");
    // The stub logs its arguments and then exits with 1 if the first is /fail, otherwise with 0.
    script << "#!/bin/sh\necho \"$@\" >> " << log << "\n[ \"$1\" != /fail ] \n";
  }
  ::chmod((bin + "/xdg-open").c_str(), 0755);
  {
    // The stub's directory comes first, so it is found ahead of an installed xdg-open.
    base::testing::ScopedEnv path("PATH", (bin + ":/usr/bin:/bin").c_str());
    EXPECT_THAT(OpenReferencedFile("/home/u/reports/q1.pdf", "reveal"), IsOk());
    EXPECT_THAT(OpenReferencedFile("/home/u/reports/q1.pdf", "open"), IsOk());
    // Revealing /fail/x passes its parent /fail, the one argument the stub rejects.
    EXPECT_EQ(OpenReferencedFile("/fail/x", "reveal").Message(), "referenced files: host action: exit status 1");
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The failed call is logged too, since the stub echoes before it tests its argument.
    EXPECT_EQ(text, "/home/u/reports\n/home/u/reports/q1.pdf\n/fail\n");
  }
  // This directory is never created, so the lookup finds no xdg-open at all.
  base::testing::ScopedEnv path("PATH", dir.Join("empty").c_str());
  base::Error missing = OpenReferencedFile("/a/b.txt", "open");
  // A missing opener names the package that brings it, and its cause stays in the chain.
  EXPECT_THAT(missing.Message(),
              ::testing::StartsWith("referenced files: host action: xdg-open is not installed (the xdg-utils "
                                    "package provides it): exec: \"xdg-open\""));
}

}  // namespace
}  // namespace domain::referencedfiles::ui
