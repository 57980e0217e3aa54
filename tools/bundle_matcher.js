'use strict';
// Joins the matcher (web/matcher.js and its parts in web/matcher/) into the
// one classic script the page loads: every file becomes a function of
// (module, exports, require) under its file name, require() finds a part
// by the name after its last '/', and the script publishes what
// matcher.js exports as the global OrvekMatcher. The build writes the same
// bytes with cmake/bundle_matcher.cmake; the browser tests compare the two.
//
//   node tools/bundle_matcher.js [ENTRY] > matcher.js
//
// An entry without a matcher/ folder beside it (an older single-file
// matcher) is returned as it is.
const fs = require('node:fs');
const path = require('node:path');

const HEAD = `// The map page's track matcher as one script, joined from web/matcher.js
// and web/matcher/*.js. It adds the one global OrvekMatcher.
(function () {
  'use strict';
  const sources = {};
`;
const TAIL = `  const loaded = {};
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
`;

function wrap(name, text) {
  return `sources['${name}'] = function (module, exports, require) {\n${text}};\n`;
}

/** The joined script of the matcher whose entry file is entry. */
function bundleMatcher(entry = path.join(__dirname, '..', 'web', 'matcher.js')) {
  const dir = path.join(path.dirname(entry), 'matcher');
  const main = fs.readFileSync(entry, 'utf8');
  if (!fs.existsSync(dir)) return main;
  const parts = fs.readdirSync(dir).filter((f) => f.endsWith('.js')).sort();
  let out = HEAD;
  for (const f of parts) out += wrap(f, fs.readFileSync(path.join(dir, f), 'utf8'));
  return out + wrap('matcher.js', main) + TAIL;
}

module.exports = { bundleMatcher };

if (require.main === module) process.stdout.write(bundleMatcher(process.argv[2] ? path.resolve(process.argv[2]) : undefined));
