// TEMPORARY build scaffold until the bridge and menu layers land; removed then.
#include "shell/bridge.hpp"
#include "shell/gtk/gtk_platform.hpp"
#include "shell/menu.hpp"
namespace quilby::shell {
__attribute__((weak)) Bridge::Bridge(AppCore& core) : m_core(core) {}
__attribute__((weak)) Bridge::~Bridge() {}
}
namespace quilby::shell::gtk {
__attribute__((weak)) void bridge_attach(GtkPlatform&, WebKitWebView*, const std::string&, const std::string&) {}
__attribute__((weak)) Result<> bridge_emit(WebKitWebView*, const PageEvent&) { return {}; }
__attribute__((weak)) Result<> menu_install(GtkPlatform&, const MenuBar&) { return {}; }
}
