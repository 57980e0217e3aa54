'use strict';
// Joins the map page's script from its parts in web/page/, in the order of
// their file names, into the one classic script page.js that index.html
// loads at the end of its body. The parts share one scope, as the script
// did when it stood in the page: each names what it uses of the others.
// The build writes the same bytes with cmake/bundle_page.cmake; the browser
// tests compare the two.
//
//   node tools/bundle_page.js [FOLDER] > page.js
const fs = require('node:fs');
const path = require('node:path');

const HEAD = `// The map page's script, joined from web/page/*.js in the order of their names.
'use strict';
`;

/** The part files of the page script in folder, in the order they are joined. */
function pageParts(folder = path.join(__dirname, '..', 'web', 'page')) {
  return fs.readdirSync(folder).filter(f => f.endsWith('.js')).sort().map(f => path.join(folder, f));
}

/** The joined page script of the parts in folder. */
function bundlePage(folder) {
  let out = HEAD;
  for (const f of pageParts(folder)) out += '\n' + fs.readFileSync(f, 'utf8');
  return out;
}

module.exports = { bundlePage, pageParts };

if (require.main === module) process.stdout.write(bundlePage(process.argv[2] ? path.resolve(process.argv[2]) : undefined));
