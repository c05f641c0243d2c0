// The page API of the Quilby Portal desktop shell: the global object
// `quilby`, installed in the main frame of every page before the page's own
// scripts run. It is absent in a browser and in iframes; test for it with
// `typeof quilby !== "undefined"`.
//
// Every call goes through the shell's permission table. A refused call
// rejects with the text "Command <name> not allowed by ACL". Rejections are
// always strings (the error text), never Error objects.

export {};

declare global {
  /** What a listener receives for each event. */
  interface QuilbyEvent<T = unknown> {
    /** The event's name, exactly as it was sent. */
    readonly event: string;
    /** The listener's id, as returned by the shell when it started listening. */
    readonly id: number;
    /** The event's JSON payload, decoded; a fresh copy for each listener. */
    readonly payload: T;
  }

  /** Stops the listener it was returned for. */
  type QuilbyUnlisten = () => Promise<void>;

  /** A size in logical pixels. */
  interface QuilbySize {
    width: number;
    height: number;
  }

  /** A position in logical pixels, from the screen's (or window's) top-left corner. */
  interface QuilbyPosition {
    x: number;
    y: number;
  }

  interface QuilbyMonitor {
    name: string | null;
    position: QuilbyPosition;
    size: QuilbySize;
    scale_factor: number;
  }

  /** Arguments of the operations that take a window: the caller's own window when left out. */
  interface QuilbyWindowArgs {
    label?: string;
  }

  /** A handle to a native object held for the page (an image, a menu entry). */
  type QuilbyHandle = number;

  /** Bytes in JSON: base64 text, a data: URL with base64 content, or numbers from 0 to 255. */
  type QuilbyBytes = string | number[];

  type QuilbyMenuKind = "menu" | "submenu" | "item" | "check" | "separator";

  /** What menu.new takes; each member only for the kinds that have it. */
  interface QuilbyMenuSpec {
    /** "menu" when left out. */
    kind?: QuilbyMenuKind;
    /** The page's name for the entry, carried by its event; the handle as text by default. */
    id?: string;
    /** submenu, item, check. */
    text?: string;
    /** submenu, item, check; true by default. */
    enabled?: boolean;
    /** check; false by default. */
    checked?: boolean;
    /** item, check: e.g. "CmdOrCtrl+Shift+E". The text editing keys are refused. */
    accelerator?: string;
    /** submenu, item, check: an image handle. */
    icon?: QuilbyHandle | null;
    /** menu, submenu: the entries, in order. */
    items?: QuilbyHandle[];
  }

  /** An entry as menu.items and menu.get describe it. */
  interface QuilbyMenuEntry {
    rid: QuilbyHandle;
    kind: QuilbyMenuKind;
    id: string;
    text?: string;
    enabled?: boolean;
    checked?: boolean;
    accelerator?: string | null;
    /** menus and submenus: how many entries they hold. */
    count?: number;
  }

  /** One entry handle or several, in order. */
  type QuilbyMenuItems = QuilbyHandle | QuilbyHandle[];

  /** The built-in operations and their results. */
  interface QuilbyCommands {
    // Application information
    "app.version": { args?: null; result: string };
    "app.name": { args?: null; result: string };
    "app.shell_version": { args?: null; result: string };
    "app.identifier": { args?: null; result: string };
    "app.bundle_type": { args?: null; result: string | null };
    "app.listen": { args: { event: string }; result: number };
    "app.unlisten": { args: { event: string; id: number }; result: null };
    "app.supports_multiple_windows": { args?: null; result: boolean };
    // Events (quilby.listen, quilby.unlisten, quilby.emit and quilby.emitTo use these)
    "event.listen": { args: { event: string }; result: number };
    "event.unlisten": { args: { event: string; id: number }; result: null };
    "event.emit": { args: { event: string; payload?: unknown }; result: null };
    "event.emit_to": { args: { target: string; event: string; payload?: unknown }; result: null };
    // Paths (POSIX)
    "path.resolve_directory": {
      args: {
        directory:
          | "home" | "config" | "data" | "cache" | "state" | "runtime" | "temp"
          | "desktop" | "documents" | "downloads" | "music" | "pictures" | "public"
          | "templates" | "videos" | "app_config" | "app_data" | "app_cache" | "app_log";
      };
      result: string;
    };
    "path.resolve": { args: { paths: string[] }; result: string };
    "path.normalize": { args: { path: string }; result: string };
    "path.join": { args: { paths: string[] }; result: string };
    "path.dirname": { args: { path: string }; result: string };
    "path.extname": { args: { path: string }; result: string };
    "path.basename": { args: { path: string; ext?: string }; result: string };
    "path.is_absolute": { args: { path: string }; result: boolean };
    // Images (straight RGBA, 4 bytes a pixel, row by row; at most 4096 pixels a side)
    "image.new": { args: { width: number; height: number; rgba: QuilbyBytes }; result: QuilbyHandle };
    "image.from_bytes": { args: { bytes: QuilbyBytes }; result: QuilbyHandle };
    "image.from_path": { args: { path: string }; result: QuilbyHandle };
    /** The pixels as base64 text. */
    "image.rgba": { args: { rid: QuilbyHandle }; result: string };
    "image.size": { args: { rid: QuilbyHandle }; result: QuilbySize };
    // Menus
    "menu.new": { args?: QuilbyMenuSpec | null; result: QuilbyHandle };
    "menu.create_default": { args?: null; result: QuilbyHandle };
    "menu.append": { args: { rid: QuilbyHandle; item: QuilbyMenuItems }; result: null };
    "menu.prepend": { args: { rid: QuilbyHandle; item: QuilbyMenuItems }; result: null };
    "menu.insert": { args: { rid: QuilbyHandle; item: QuilbyMenuItems; position: number }; result: null };
    "menu.remove": { args: { rid: QuilbyHandle; item: QuilbyHandle }; result: null };
    /** Resolves with the removed entry's handle. */
    "menu.remove_at": { args: { rid: QuilbyHandle; position: number }; result: QuilbyHandle };
    "menu.get": { args: { rid: QuilbyHandle; id: string }; result: QuilbyMenuEntry | null };
    "menu.items": { args: { rid: QuilbyHandle }; result: QuilbyMenuEntry[] };
    /** At x, y in the page's viewport, or at the pointer without them. */
    "menu.popup": { args: { rid: QuilbyHandle; x?: number; y?: number }; result: null };
    "menu.set_as_app_menu": { args: { rid: QuilbyHandle }; result: null };
    "menu.set_as_window_menu": { args: { rid: QuilbyHandle; label?: string }; result: null };
    /** Linux has no such menu: the submenu is only checked. */
    "menu.set_as_windows_menu": { args: { rid: QuilbyHandle }; result: null };
    /** Linux has no such menu: the submenu is only checked. */
    "menu.set_as_help_menu": { args: { rid: QuilbyHandle }; result: null };
    "menu.text": { args: { rid: QuilbyHandle }; result: string };
    "menu.set_text": { args: { rid: QuilbyHandle; text: string }; result: null };
    "menu.is_enabled": { args: { rid: QuilbyHandle }; result: boolean };
    "menu.set_enabled": { args: { rid: QuilbyHandle; enabled: boolean }; result: null };
    "menu.is_checked": { args: { rid: QuilbyHandle }; result: boolean };
    "menu.set_checked": { args: { rid: QuilbyHandle; checked: boolean }; result: null };
    "menu.set_accelerator": { args: { rid: QuilbyHandle; accelerator: string | null }; result: null };
    "menu.set_icon": { args: { rid: QuilbyHandle; icon: QuilbyHandle | null }; result: null };
    // Tray icons (StatusNotifierItem on Linux)
    "tray.new": {
      args?: {
        id?: string;
        icon?: QuilbyHandle | null;
        menu?: QuilbyHandle | null;
        title?: string | null;
        tooltip?: string | null;
        visible?: boolean;
        icon_as_template?: boolean;
        show_menu_on_left_click?: boolean;
      } | null;
      result: { rid: QuilbyHandle; id: string };
    };
    "tray.get_by_id": { args: { id: string }; result: QuilbyHandle | null };
    "tray.remove_by_id": { args: { id: string }; result: boolean };
    "tray.set_icon": { args: { rid: QuilbyHandle; icon: QuilbyHandle | null }; result: null };
    /** No effect on Linux. */
    "tray.set_icon_as_template": { args: { rid: QuilbyHandle; as_template: boolean }; result: null };
    "tray.set_icon_with_as_template": {
      args: { rid: QuilbyHandle; icon: QuilbyHandle | null; as_template: boolean };
      result: null;
    };
    "tray.set_menu": { args: { rid: QuilbyHandle; menu: QuilbyHandle | null }; result: null };
    "tray.set_show_menu_on_left_click": { args: { rid: QuilbyHandle; show: boolean }; result: null };
    "tray.set_temp_dir_path": { args: { rid: QuilbyHandle; path: string | null }; result: null };
    "tray.set_title": { args: { rid: QuilbyHandle; title: string | null }; result: null };
    "tray.set_tooltip": { args: { rid: QuilbyHandle; tooltip: string | null }; result: null };
    "tray.set_visible": { args: { rid: QuilbyHandle; visible: boolean }; result: null };
    // Resource handles
    "resource.close": { args: { rid: number }; result: null };
    // Web views
    "webview.list": { args?: null; result: string[] };
    "webview.position": { args?: QuilbyWindowArgs | null; result: QuilbyPosition };
    "webview.size": { args?: QuilbyWindowArgs | null; result: QuilbySize };
    "webview.toggle_devtools": { args?: QuilbyWindowArgs | null; result: null };
    // Windows
    "window.list": { args?: null; result: string[] };
    "window.scale_factor": { args?: QuilbyWindowArgs | null; result: number };
    "window.inner_position": { args?: QuilbyWindowArgs | null; result: QuilbyPosition };
    "window.outer_position": { args?: QuilbyWindowArgs | null; result: QuilbyPosition };
    "window.inner_size": { args?: QuilbyWindowArgs | null; result: QuilbySize };
    "window.outer_size": { args?: QuilbyWindowArgs | null; result: QuilbySize };
    "window.is_fullscreen": { args?: QuilbyWindowArgs | null; result: boolean };
    "window.is_minimized": { args?: QuilbyWindowArgs | null; result: boolean };
    "window.is_maximized": { args?: QuilbyWindowArgs | null; result: boolean };
    "window.is_focused": { args?: QuilbyWindowArgs | null; result: boolean };
    "window.is_decorated": { args?: QuilbyWindowArgs | null; result: boolean };
    "window.is_resizable": { args?: QuilbyWindowArgs | null; result: boolean };
    "window.is_maximizable": { args?: QuilbyWindowArgs | null; result: boolean };
    "window.is_minimizable": { args?: QuilbyWindowArgs | null; result: boolean };
    "window.is_closable": { args?: QuilbyWindowArgs | null; result: boolean };
    "window.is_visible": { args?: QuilbyWindowArgs | null; result: boolean };
    "window.is_enabled": { args?: QuilbyWindowArgs | null; result: boolean };
    "window.is_always_on_top": { args?: QuilbyWindowArgs | null; result: boolean };
    "window.title": { args?: QuilbyWindowArgs | null; result: string };
    "window.theme": { args?: QuilbyWindowArgs | null; result: "light" | "dark" };
    "window.current_monitor": { args?: QuilbyWindowArgs | null; result: QuilbyMonitor | null };
    "window.primary_monitor": { args?: null; result: QuilbyMonitor | null };
    "window.monitor_from_point": { args: { x: number; y: number }; result: QuilbyMonitor | null };
    "window.available_monitors": { args?: null; result: QuilbyMonitor[] };
    "window.cursor_position": { args?: null; result: QuilbyPosition };
    "window.activity_name": { args?: QuilbyWindowArgs | null; result: string };
    "window.scene_identifier": { args?: QuilbyWindowArgs | null; result: string };
    "window.toggle_maximize": { args?: QuilbyWindowArgs | null; result: null };
    // The application's own command (local pages only)
    register_for_remote_notifications: { args?: unknown; result: null };
  }

  /** The events the shell itself sends to the portal. */
  interface QuilbyEvents {
    /** The device token: lower-case hex, two digits per byte. */
    "apns-token": string;
    /** Why registration for remote notifications failed. */
    "apns-registration-error": string;
    /** The string entries of a received notification's userInfo. */
    "apns-notification-opened": Record<string, string>;
    /** An item of a menu this page made was chosen; checked is a check item's new state. */
    "menu-item-chosen": { id: string; rid: QuilbyHandle; checked?: boolean };
    /** A click on a tray icon this page made. */
    "tray-icon-event": { id: string; rid: QuilbyHandle; button: "left" | "middle" | "right"; x: number; y: number };
  }

  interface Quilby {
    /**
     * Calls a command with JSON arguments. Resolves with the command's JSON
     * result; rejects with its error text.
     */
    invoke<K extends keyof QuilbyCommands>(
      command: K,
      args?: QuilbyCommands[K]["args"],
    ): Promise<QuilbyCommands[K]["result"]>;
    /** Any other command: the application's own, whose result type the caller names. */
    invoke<T = unknown, C extends string = string>(
      command: C extends keyof QuilbyCommands ? never : C,
      args?: unknown,
    ): Promise<T>;

    /**
     * Listens to a named event (letters, digits, "-", "/", ":" and "_").
     * Resolves with the function that stops listening once the shell has
     * admitted the listener; events sent before that are not seen.
     */
    listen<K extends keyof QuilbyEvents>(
      event: K,
      handler: (event: QuilbyEvent<QuilbyEvents[K]>) => void,
    ): Promise<QuilbyUnlisten>;
    listen<T = unknown>(event: string, handler: (event: QuilbyEvent<T>) => void): Promise<QuilbyUnlisten>;

    /** Stops the listener with this id; its handler is not called again. */
    unlisten(event: string, id: number): Promise<void>;

    /** Sends an event to every listener in every page of every web view, this page included. */
    emit(event: string, payload?: unknown): Promise<void>;

    /** Sends an event to the listeners in the web view of the window with this label. */
    emitTo(target: string, event: string, payload?: unknown): Promise<void>;
  }

  /** Present only inside the desktop shell. */
  const quilby: Readonly<Quilby>;

  interface Window {
    readonly quilby: Readonly<Quilby>;
  }
}
