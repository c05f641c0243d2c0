#pragma once
// What a backend provides, in the order a new one would write it. Everything
// not listed here is portable and already done: the bridge's routing and
// permission checks, every operation's argument checks, handles and limits,
// the menu and tray trees, image decoding rules, download names, the crash
// policy and the built-in pages. src/shell/gtk/ is the worked example; its
// file for each step is named in brackets.
//
// 1. The platform (platform.hpp) [gtk_platform.cpp]. One object per
//    application, made by make_platform(): windows and their web views by
//    label (create_window from a WindowSpec), eval, emit / emit_to /
//    emit_acknowledged, the application's menu bar (set_menu, menu.hpp; a
//    chosen command item calls AppCore::dispatch_menu_event) [menu.cpp],
//    post to the main loop from any thread, run() (calls AppCore::launched()
//    once the application has launched) and quit(). The window icon is
//    BuildContext::default_window_icon [window_icon.cpp].
//
// 2. The bridge transport (bridge.hpp) [bridge.cpp]. In each new web view,
//    as document-start scripts of the top frame only, document_start_scripts()
//    in its order: the window's WindowSpec::initialization_scripts (page's
//    own world), the relay (relay_script()) in the isolated world
//    RELAY_WORLD, and the page API scripts (BuildContext::page_api_scripts,
//    page's own world); the relay and the page API only when
//    ShellSettings::page_api_global is set. Only the isolated world reaches
//    the message handler RELAY_HANDLER, registered with replies. A message
//    is one text;
//    read_relay_message() splits it. A probe is answered with an empty text
//    when Bridge::admits() the request's envelope (read_wire_header), else
//    with the refusal (wire_reply). A request goes to Bridge::handle_text()
//    with the window and web-view labels from the backend and the origin and
//    URL from the relay, never from the request text. The Responder's value
//    leaves as the message's reply, wire_reply(); it may complete on any
//    thread, so the reply hops to the main loop. An event leaves as
//    wire_event(): its text is the argument of __quilbyDeliver(text) called
//    in the isolated world, and only once the web view has committed a
//    document (before that nothing can listen).
//
// 3. The operations that need the toolkit, installed once by one call
//    before the first page request [operations.hpp]: Bridge::set_builtin
//    for window.* and webview.* (over the portable defaults of
//    builtins.cpp) and path.resolve_directory [builtins_gtk.cpp]; then
//      - images: install_page_images() with ImageLoaders, the decoders
//        and the app's own folders (page_images.hpp) [images.cpp];
//      - page menus: install_page_menus() with a MenuBackend that shows the
//        trees and hands chosen items to PageMenus::choose (page_menus.hpp)
//        [page_menus.cpp];
//      - tray icons: install_tray_icons() with a TrayBackend that makes
//        TrayIcons; a click calls TrayIcon::clicked, a chosen menu entry
//        TrayIcon::menu_entry then PageMenus::choose (tray_icons.hpp)
//        [tray.cpp].
//
// 4. The private content scheme (content_pages.hpp) [content_scheme.cpp]:
//    CONTENT_SCHEME ("quilby"), host localhost only, each response from
//    content_page(path, the web view's own address); anything else is not
//    found. Its pages count as local (LocalPageRules::content_scheme);
//    the bridge classifies them, the backend does nothing for it.
//
// 5. Downloads (download_name.hpp) [downloads.cpp]: into
//    downloads_folder(), named by safe_download_name(), written first into a
//    temporary folder of the downloads folder (make_download_temp_folder),
//    moved in by place_download() only when complete, never over an existing
//    file; temporary folders a crashed run left are removed with
//    sweep_download_temp_folders(). Which downloads a page may start is
//    PageDownloads (the backend reports the user's input and navigations);
//    showing its notices is the backend's.
//
// 6. Printing [print.cpp]: a page's print opens the system's print dialog
//    for its window; quit() closes any that are open.
//
// 7. What the backend calls back:
//    - each document committed in a web view: document_committed() below,
//      which releases the handles of the document before (resources.hpp);
//    - a web process that ended unasked: after_termination() decides
//      between a reload, a plain load of the address and the stopped page
//      (crash_policy.hpp, content_pages.hpp);
//    - at exit: close_tray_icons() (tray_icons.hpp).
//
// Threads: every call above comes and goes on the main thread, except
// Platform::is_main_thread and Platform::post, Bridge::handle_text, and the
// Responder, which may complete anywhere.

#include "shell/bridge.hpp"

#include <string>
#include <string_view>

namespace quilby::shell {

// A document was committed in the web view `webview_label`. `origin` is the
// document's serialised origin when it is an http or https page, and empty
// otherwise (its requests are then not compared by origin). The handles the
// previous document made are released (a menu bar it installed goes with
// them), and what that document still asks for is refused.
void document_committed(Bridge& bridge, std::string_view webview_label, std::string origin);

}  // namespace quilby::shell
