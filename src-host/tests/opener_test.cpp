// The opener against real GIO: a test "browser" registered for https links through the
// XDG mimeapps.list of a private data and config home.
#include "shell/opener/opener_plugin.h"

#include <fstream>
#include <sstream>

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include "recording_responder.h"

namespace lunaro::shell {
namespace {

using json = nlohmann::json;
using testing::RecordingResponder;

const CommandScope kOpenerScope{{{"mailto:*"}, {"tel:*"}, {"http://*"}, {"https://*"}}, {}};

class OpenerTest : public ::testing::Test {
 protected:
  // GIO reads these once, so they are set before anything in this process touches it.
  static void SetUpTestSuite() {
    home_ = g_dir_make_tmp("lunaro-opener-XXXXXX", nullptr);
    opened_ = home_ + "/opened.txt";
    std::string apps = home_ + "/data/applications", config = home_ + "/config";
    g_mkdir_with_parents(apps.c_str(), 0700);
    g_mkdir_with_parents(config.c_str(), 0700);
    std::ofstream(apps + "/lunaro-test-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test browser\n"
        << "Exec=sh -c 'printf %s \"$1\" > " << opened_ << ".part && mv " << opened_ << ".part " << opened_
        << "' sh %u\nMimeType=x-scheme-handler/https;\n";
    std::ofstream(config + "/mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/https=lunaro-test-browser.desktop\n";
    g_setenv("XDG_DATA_HOME", (home_ + "/data").c_str(), TRUE);
    g_setenv("XDG_CONFIG_HOME", config.c_str(), TRUE);
  }

  static void TearDownTestSuite() {
    for (std::string f : {opened_, home_ + "/data/applications/lunaro-test-browser.desktop",
                          home_ + "/config/mimeapps.list", home_ + "/data/applications", home_ + "/data",
                          home_ + "/config", home_}) {
      g_remove(f.c_str());
    }
  }

  std::shared_ptr<RecordingResponder> call(const std::string& command, json args) {
    auto r = std::make_shared<RecordingResponder>();
    Invoke invoke{"opener", command, std::move(args), json::object(), kOpenerScope, "lunaro://localhost", "main", r, nullptr};
    EXPECT_TRUE(plugin_.handler(invoke));
    while (!r->answered()) g_main_context_iteration(nullptr, TRUE);
    return r;
  }

  static inline std::string home_, opened_;
  Plugin plugin_ = opener_plugin();
};

TEST_F(OpenerTest, HandsAnAllowedUrlToTheDefaultHandler) {
  const std::string url = "https://localhost:9443/application/o/device/?code=WXYZ-1234";
  auto r = call("open_url", {{"url", url}, {"with", nullptr}});
  EXPECT_TRUE(r->json()) << r->error().value_or("");
  // The handler runs as its own process; wait for what it wrote.
  gchar* text = nullptr;
  for (int i = 0; i < 3000 && !g_file_get_contents(opened_.c_str(), &text, nullptr, nullptr); ++i) g_usleep(10000);
  ASSERT_TRUE(text) << "the test browser was not started";
  EXPECT_EQ(std::string(text), url);
  g_free(text);
}

TEST_F(OpenerTest, RefusesWhatItMayNotOpen) {
  const std::pair<json, const char*> cases[] = {
      {{{"url", "file:///etc/passwd"}}, "Not allowed to open url file:///etc/passwd"},
      {{{"url", "javascript:alert(1)"}}, "Not allowed to open url javascript:alert(1)"},
      {{{"url", "https://example.com/"}, {"with", "xterm"}}, "opening with a named program is not allowed"},
      {json::object(), "invalid args `url` for command `open_url`: command open_url missing required key url"},
      {{{"url", 3}}, "invalid args `url` for command `open_url`: invalid type: number, expected a string"},
  };
  for (const auto& [args, message] : cases) EXPECT_EQ(call("open_url", args)->error(), message) << args.dump();
  EXPECT_EQ(call("reveal_item_in_dir", {{"path", "/no/such/file"}})->error(), "no such file: /no/such/file");
  Invoke other{"opener", "open_path", json::object(), json::object(), kOpenerScope, "", "main",
               std::make_shared<RecordingResponder>(), nullptr};
  EXPECT_FALSE(plugin_.handler(other));
}

}  // namespace
}  // namespace lunaro::shell
