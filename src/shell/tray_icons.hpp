#pragma once
// Tray icons made by pages (tray.*). The arguments, the handles, the ids and
// their registry, the limits and the picture made small for the tray are
// portable; the backend shows each icon (TrayIcon's virtual half, made by a
// TrayBackend) and reports clicks and chosen menu entries back.
//
// Each icon belongs to the document that made it (resources.hpp) and goes
// with it. An icon has an id of the page's choosing, or "tray-<n>" when the
// page gives none; ids are unique among the live icons, and an id is
// forgotten when its icon closes. tray.get_by_id and tray.remove_by_id find
// only the caller's own icons.
//
// Clicks reach the page that made the icon as the event TRAY_EVENT:
// {id, rid, button: "left" | "middle" | "right", x, y}. The icon's menu is a
// page menu (page_menus.hpp); choosing one of its items sends the same event
// as in a window's menus.

#include "shell/page_images.hpp"
#include "shell/page_menus.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace quilby::shell {

// An icon's id, title and tooltip, in bytes: texts are short on every
// panel, and no property then comes near a bus message's limit nor holds
// much memory.
inline constexpr std::size_t MAX_TRAY_TEXT = 4096;
// The live icons of the whole application: each costs the desktop something
// (on Linux a bus connection of its own).
inline constexpr std::size_t MAX_TRAY_ICONS = 32;
// The longer side of the picture as the backend gets it: panels show icons
// of 16 to 64 pixels, and a 4096-pixel picture is 64 MiB of pixels.
inline constexpr std::uint32_t MAX_TRAY_PICTURE_SIDE = 256;

// The picture, at most MAX_TRAY_PICTURE_SIDE pixels on its longer side, with
// its aspect kept (each side at least 1 pixel). Each pixel of the result
// averages a box of the picture's pixels, weighted by their alpha (a
// transparent pixel's colour counts for nothing); every pixel of the picture
// is read once. A picture small enough comes back as it is.
ImageData tray_picture(const ImageData& image);

// What changed of an icon, for TrayIcon::changed.
enum class TrayChange { title, tooltip, visible, as_template, menu_on_left_click, menu };

// One icon: what the page set, and the backend's half. Main thread only.
class TrayIcon : public Resource {
public:
  TrayIcon(AppCore& core, std::string id, std::string owner);
  ~TrayIcon() override;
  std::string_view kind() const final { return "tray"; }
  // The handle is closed or its page went away: forgets the id, then hide().
  void closed() final;

  // The entry of the icon's menu with this handle, the menu itself for 0;
  // null when there is none (closed, moved out of the menu, another page's).
  std::shared_ptr<MenuNode> menu_entry(std::uint64_t handle) const;
  // The user clicked the icon: the page that made it gets TRAY_EVENT.
  void clicked(std::string_view button, int x, int y);

  // The backend's half.
  //
  // Makes the icon appear, once its arguments are read and its picture set;
  // an error fails tray.new.
  virtual Result<> show() = 0;
  // Shows a new picture, already made small (tray_picture); null: none. On
  // failure the icon stays as it was.
  virtual Result<> set_picture(std::shared_ptr<const ImageData> picture) = 0;
  // Where the icon's picture files go, for desktops that read icons from
  // files (tray.set_temp_dir_path; empty: the default). An absolute path;
  // a backend without such files accepts any.
  virtual Result<> set_icon_folder(const std::string&) { return {}; }
  // A field below changed.
  virtual void changed(TrayChange) {}
  // Takes the icon off the desktop and releases what shows it. Called again
  // after it has run, it does nothing.
  virtual void hide() = 0;

  AppCore& core;
  const std::string id;
  const std::string owner;  // the web view's label
  std::uint64_t rid = 0;
  std::string title;
  std::string tooltip;
  bool visible = true;
  bool as_template = false;  // a monochrome picture the system tints, where it does
  bool menu_on_left_click = true;
  std::shared_ptr<MenuNode> menu;

private:
  void forget();
};

// Makes the backend's icons. Main thread only.
class TrayBackend {
public:
  virtual ~TrayBackend() = default;
  virtual std::shared_ptr<TrayIcon> make_icon(AppCore& core, std::string id, std::string owner) = 0;
};

// Installs the tray.* operations on the backend.
void install_tray_icons(AppCore& core, std::shared_ptr<TrayBackend> backend);

// Page menus changed: every live icon with a menu is told (TrayChange::menu).
void tray_menus_changed();
// The program ends: every live icon is hidden and forgotten.
void close_tray_icons();
// The live icons. Main thread only.
std::size_t live_tray_icon_count();

}  // namespace quilby::shell
