# Joins the map page's script from web/page/*.js, in the order of their names,
# into the one page.js; the same bytes as tools/bundle_page.js.
#   cmake -DOUT=page.js -DPARTS="a.js;b.js" -P bundle_page.cmake
separate_arguments(PARTS)
list(SORT PARTS)
set(body "// The map page's script, joined from web/page/*.js in the order of their names.
'use strict';
")
foreach(f ${PARTS})
  file(READ ${f} text)
  string(APPEND body "\n${text}")
endforeach()
file(WRITE ${OUT}.tmp "${body}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
