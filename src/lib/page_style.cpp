#include "lib/page_style.hpp"

namespace quilby {

// Hides every scrollbar and switches off the elastic overscroll. Run at
// document start, when the root element exists and the head does not yet; the
// DOMContentLoaded call puts the element back if the page removed it. The
// element's id is how the script finds its own style sheet.
const std::string_view page_style_script = R"js(
(function () {
  var css = 'html,body{overscroll-behavior:none!important;}' +
    '*{scrollbar-width:none!important;-ms-overflow-style:none!important;}' +
    '::-webkit-scrollbar{width:0!important;height:0!important;display:none!important;}';
  function inject() {
    if (document.getElementById('quilby-desktop-style')) return;
    var el = document.createElement('style');
    el.id = 'quilby-desktop-style';
    el.textContent = css;
    (document.head || document.documentElement).appendChild(el);
  }
  inject();
  document.addEventListener('DOMContentLoaded', inject);
})();
)js";

}  // namespace quilby
