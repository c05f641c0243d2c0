// The page's prompt(): AppKit's alert has no room for a text field on every
// system the shell runs on, so a small panel of the shell's own asks for the
// text, application-modal: the page's message, a field holding the default
// text, OK (Return) and Cancel (Escape).
//
// A page's file input: AppKit's open panel, application-modal (-runModal: a
// sheet would need a block that captures WebKit's handler, and GNUstep's
// panels are not known to keep a block safely). It chooses files, several
// when the input allows several, and folders when it asks for folders; WebKit
// is answered once the panel is dismissed, with the chosen URLs or nil.
//
// A quit while either panel is up ends the panel, answered as Cancel, then
// the program.

#include "objc/classes.hpp"
#include "objc/foundation.hpp"
#include "shell/cocoa/cocoa_platform.hpp"

#include "shell/cocoa/test_seams.hpp"

#include <functional>
#include <optional>
#include <string>

namespace quilby::shell::cocoa {

namespace {

using objc::Bool;
using objc::Owned;
using objc::Rect;
using objc::send;

constinit objc::ClassRef application_class{"NSApplication"};
constinit objc::ClassRef panel_class{"NSPanel"};
constinit objc::ClassRef text_field_class{"NSTextField"};
constinit objc::ClassRef button_class{"NSButton"};

constinit objc::Selector alloc_selector{"alloc"};
constinit objc::Selector shared_application_selector{"sharedApplication"};
constinit objc::Selector init_window_selector{"initWithContentRect:styleMask:backing:defer:"};
constinit objc::Selector init_with_frame_selector{"initWithFrame:"};
constinit objc::Selector set_title_selector{"setTitle:"};
constinit objc::Selector set_released_when_closed_selector{"setReleasedWhenClosed:"};
constinit objc::Selector content_view_selector{"contentView"};
constinit objc::Selector add_subview_selector{"addSubview:"};
constinit objc::Selector set_string_value_selector{"setStringValue:"};
constinit objc::Selector string_value_selector{"stringValue"};
constinit objc::Selector set_editable_selector{"setEditable:"};
constinit objc::Selector set_bezeled_selector{"setBezeled:"};
constinit objc::Selector set_draws_background_selector{"setDrawsBackground:"};
constinit objc::Selector set_key_equivalent_selector{"setKeyEquivalent:"};
constinit objc::Selector set_target_selector{"setTarget:"};
constinit objc::Selector set_action_selector{"setAction:"};
constinit objc::Selector center_selector{"center"};
constinit objc::Selector make_first_responder_selector{"makeFirstResponder:"};
constinit objc::Selector run_modal_for_window_selector{"runModalForWindow:"};
constinit objc::Selector stop_modal_with_code_selector{"stopModalWithCode:"};
constinit objc::Selector order_out_selector{"orderOut:"};
constinit objc::Selector release_selector{"release"};

// NSModalResponseOK / NSModalResponseCancel.
constexpr long RESPONSE_OK = 1;
constexpr long RESPONSE_CANCEL = 0;
// NSModalResponseStop: -[NSApplication stop:] ended the modal loop.
constexpr long RESPONSE_STOP = -1000;
// A titled panel.
constexpr unsigned long PANEL_STYLE = 1;
constexpr unsigned long BACKING_BUFFERED_STORE = 2;

id application() { return send(application_class.require(), shared_application_selector); }

void chose_ok(id, SEL, id) { send<void, long>(application(), stop_modal_with_code_selector, RESPONSE_OK); }
void chose_cancel(id, SEL, id) {
  send<void, long>(application(), stop_modal_with_code_selector, RESPONSE_CANCEL);
}

// The target of the panel's buttons.
struct PromptTarget {};

Class prompt_target_class() {
  static const Class cls = objc::define_class(
      "QuilbyCocoaPromptTarget", objc::ns_object_class(),
      {objc::method<&chose_ok>("promptOK:"), objc::method<&chose_cancel>("promptCancel:")},
      objc::WITH_STATE);
  return cls;
}

// A view of the class at `frame` added to `parent`; the parent keeps it.
id add_view(objc::ClassRef& cls, id parent, Rect frame) {
  id view = send<id, Rect>(send(cls.require(), alloc_selector), init_with_frame_selector, frame);
  send<void, id>(parent, add_subview_selector, view);
  send<void>(view, release_selector);
  return view;
}

id add_button(id parent, Rect frame, std::string_view title, std::string_view key, id target,
              SEL action) {
  id button = add_view(button_class, parent, frame);
  send<void, id>(button, set_title_selector, ns_string(title));
  send<void, id>(button, set_key_equivalent_selector, ns_string(key));
  send<void, id>(button, set_target_selector, target);
  send<void, SEL>(button, set_action_selector, action);
  return button;
}

// -- File inputs --
constinit objc::ClassRef open_panel_class{"NSOpenPanel"};
constinit objc::Selector open_panel_selector{"openPanel"};
constinit objc::Selector set_can_choose_files_selector{"setCanChooseFiles:"};
constinit objc::Selector set_can_choose_directories_selector{"setCanChooseDirectories:"};
constinit objc::Selector set_allows_multiple_selection_selector{"setAllowsMultipleSelection:"};
constinit objc::Selector run_modal_selector{"runModal"};
constinit objc::Selector urls_selector{"URLs"};
// WKOpenPanelParameters.
constinit objc::Selector allows_multiple_selection_selector{"allowsMultipleSelection"};
constinit objc::Selector allows_directories_selector{"allowsDirectories"};

std::function<void(id)>& open_panel_observer() {
  static std::function<void(id)> observer;
  return observer;
}

}  // namespace

// The program's quit stops the application's loop (-stop:); while a panel
// runs, the panel's own loop takes the stop instead. Once the panel is gone
// the stop is passed on, with an event for the loop to look at it after.
void pass_stop_on_after_modal() {
  constinit static objc::Selector stop_selector{"stop:"};
  send<void, id>(application(), stop_selector, nullptr);
  hand_loop_an_event();
}

void observe_open_panels(std::function<void(id panel)> observer) {
  open_panel_observer() = std::move(observer);
}

void run_open_panel(id parameters, objc::BlockRef completion) {
  objc::AutoreleasePool pool;
  id panel = send(open_panel_class.require(), open_panel_selector);
  id urls = nullptr;
  long response = RESPONSE_CANCEL;
  if (panel != nullptr) {
    const bool multiple = objc::is_yes(send<Bool>(parameters, allows_multiple_selection_selector));
    const bool directories = objc::is_yes(send<Bool>(parameters, allows_directories_selector));
    send<void, Bool>(panel, set_can_choose_files_selector, objc::to_bool(true));
    send<void, Bool>(panel, set_can_choose_directories_selector, objc::to_bool(directories));
    send<void, Bool>(panel, set_allows_multiple_selection_selector, objc::to_bool(multiple));
    if (open_panel_observer()) open_panel_observer()(panel);
    response = send<long>(panel, run_modal_selector);
    if (response == RESPONSE_OK) urls = send(panel, urls_selector);
  }
  // Whatever happened meanwhile (the program is quitting, the page went),
  // WebKit gets its one answer.
  objc::invoke_block<void, id>(completion, urls);
  if (response == RESPONSE_STOP) pass_stop_on_after_modal();
}

std::optional<std::string> run_prompt(id message, id default_text) {
  objc::AutoreleasePool pool;
  Owned panel = Owned::adopt(send<id, Rect, unsigned long, unsigned long, Bool>(
      send(panel_class.require(), alloc_selector), init_window_selector, Rect{{0, 0}, {420, 140}},
      PANEL_STYLE, BACKING_BUFFERED_STORE, objc::to_bool(false)));
  if (!panel) return std::nullopt;
  send<void, Bool>(panel.get(), set_released_when_closed_selector, objc::to_bool(false));
  send<void, id>(panel.get(), set_title_selector, ns_string("Prompt"));
  id content = send(panel.get(), content_view_selector);

  id label = add_view(text_field_class, content, Rect{{20, 92}, {380, 36}});
  send<void, id>(label, set_string_value_selector, message ? message : ns_string(""));
  send<void, Bool>(label, set_editable_selector, objc::to_bool(false));
  send<void, Bool>(label, set_bezeled_selector, objc::to_bool(false));
  send<void, Bool>(label, set_draws_background_selector, objc::to_bool(false));

  Owned target = objc::make_object<PromptTarget>(prompt_target_class());
  static const SEL ok = sel_registerName("promptOK:");
  static const SEL cancel = sel_registerName("promptCancel:");
  id field = add_view(text_field_class, content, Rect{{20, 56}, {380, 24}});
  send<void, id>(field, set_string_value_selector, default_text ? default_text : ns_string(""));
  // Return in the field is OK too.
  send<void, id>(field, set_target_selector, target.get());
  send<void, SEL>(field, set_action_selector, ok);
  add_button(content, Rect{{310, 12}, {90, 28}}, "OK", "\r", target.get(), ok);
  add_button(content, Rect{{210, 12}, {90, 28}}, "Cancel", "\x1b", target.get(), cancel);

  send<void>(panel.get(), center_selector);
  send<Bool, id>(panel.get(), make_first_responder_selector, field);
  const long response = send<long, id>(application(), run_modal_for_window_selector, panel.get());
  std::optional<std::string> text;
  if (response == RESPONSE_OK) {
    text = objc::ns_string_to_text(send(field, string_value_selector)).value_or("");
  }
  send<void, id>(panel.get(), order_out_selector, nullptr);
  if (response == RESPONSE_STOP) pass_stop_on_after_modal();
  return text;
}

}  // namespace quilby::shell::cocoa
