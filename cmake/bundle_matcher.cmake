# Joins the matcher (web/matcher.js and its parts in web/matcher/) into the
# one script the page loads; the same bytes as tools/bundle_matcher.js,
# which tells the format.
#   cmake -DOUT=matcher.js -DENTRY=web/matcher.js -DPARTS="a.js;b.js" -P bundle_matcher.cmake
separate_arguments(PARTS)
list(SORT PARTS)
set(body "// The map page's track matcher as one script, joined from web/matcher.js
// and web/matcher/*.js. It adds the one global OrvekMatcher.
(function () {
  'use strict';
  const sources = {};
")
foreach(f ${PARTS} ${ENTRY})
  get_filename_component(name ${f} NAME)
  file(READ ${f} text)
  string(APPEND body "sources['${name}'] = function (module, exports, require) {\n${text}};\n")
endforeach()
string(APPEND body "  const loaded = {};
  function load(name) {
    const base = name.slice(name.lastIndexOf('/') + 1);
    let mod = loaded[base];
    if (!mod) {
      mod = loaded[base] = { exports: {} };
      sources[base](mod, mod.exports, load);
    }
    return mod.exports;
  }
  globalThis.OrvekMatcher = load('matcher.js');
})();
")
file(WRITE ${OUT}.tmp "${body}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
