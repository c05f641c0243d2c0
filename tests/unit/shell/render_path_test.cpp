// The rendering settings the GTK backend gives the toolkit and the engine
// through their environment.

#include "shell/gtk/render_path.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace quilby::shell::gtk {
namespace {

constexpr const char* VARIABLES[] = {"GSK_RENDERER", "WEBKIT_DISABLE_COMPOSITING_MODE",
                                     "GDK_DEBUG", "GDK_DISABLE"};

std::optional<std::string> read(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// The variable in which this toolkit turns OpenGL off, and its flag.
const char* gl_variable() { return gtk_get_minor_version() >= 16 ? "GDK_DISABLE" : "GDK_DEBUG"; }
const char* gl_flag() { return gtk_get_minor_version() >= 16 ? "gl" : "gl-disable"; }

class RenderPathTest : public testing::Test {
protected:
  RenderPathTest() {
    for (const char* name : VARIABLES) unsetenv(name);
  }
  ~RenderPathTest() override {
    for (const char* name : VARIABLES) unsetenv(name);
  }
};

TEST_F(RenderPathTest, CairoPathsTurnTheToolkitsOpenGlOff) {
  use_cairo_paths();
  EXPECT_EQ(read("GSK_RENDERER"), "cairo");
  EXPECT_EQ(read("WEBKIT_DISABLE_COMPOSITING_MODE"), "1");
  EXPECT_EQ(read(gl_variable()), gl_flag());
}

TEST_F(RenderPathTest, FlagsAlreadySetAreKept) {
  const std::string flag = gl_flag();
  struct Case {
    std::string before;
    std::string after;
  } cases[] = {
      {"", flag},
      {"interactive", "interactive," + flag},
      {"interactive," + flag, "interactive," + flag},
      {flag + ",misc", flag + ",misc"},
      // A flag that only contains the text is another flag.
      {flag + "-more", flag + "-more," + flag},
  };
  for (const Case& c : cases) {
    setenv(gl_variable(), c.before.c_str(), 1);
    use_cairo_paths();
    EXPECT_EQ(read(gl_variable()), c.after) << "before: " << c.before;
  }
}

TEST_F(RenderPathTest, AChoiceMadeInTheEnvironmentIsKept) {
  for (const char* chosen : {"GSK_RENDERER", "WEBKIT_DISABLE_COMPOSITING_MODE"}) {
    for (const char* name : VARIABLES) unsetenv(name);
    setenv(chosen, "0", 1);
    choose_render_path();
    for (const char* name : VARIABLES) {
      if (std::string(name) == chosen) {
        EXPECT_EQ(read(name), "0");
      } else {
        EXPECT_EQ(read(name), std::nullopt) << name << " set though " << chosen << " was chosen";
      }
    }
  }
}

// A compositor that takes no GPU buffers leaves a client's OpenGL to
// software, as one that renders in software does.
TEST(WaylandRenderPath, GpuBuffersNeedLinuxDmabufOrWlDrm) {
  struct Case {
    std::vector<std::string> globals;
    bool gpu;
  } cases[] = {
      {{}, false},
      // weston's headless backend
      {{"wl_compositor", "wl_subcompositor", "wl_shm", "xdg_wm_base", "wl_output",
        "zwp_linux_explicit_synchronization_v1"}, false},
      {{"wl_compositor", "wl_shm", "zwp_linux_dmabuf_v1", "xdg_wm_base"}, true},
      {{"wl_compositor", "wl_drm", "wl_shm"}, true},
      {{"zwp_linux_dmabuf_v1_extra", "wl_drm_lease"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wayland_compositor_takes_gpu_buffers(c.globals), c.gpu)
        << testing::PrintToString(c.globals);
  }
}

}  // namespace
}  // namespace quilby::shell::gtk
