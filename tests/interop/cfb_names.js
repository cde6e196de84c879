// The names of every entry of a compound file as SheetJS cfb reads them, one line each: the UTF-16
// units in hex, so that names beyond ASCII and lone surrogates compare exactly. Sorted.
//
//   node cfb_names.js FILE
'use strict';
const fs = require('fs');
const path = require('path');
const CFB = require(path.join(__dirname, 'node_modules', 'cfb'));

const cfb = CFB.read(fs.readFileSync(process.argv[2]), {type: 'buffer'});
const lines = cfb.FileIndex.map((entry) => {
  let hex = '';
  for (let i = 0; i < entry.name.length; ++i) {
    hex += entry.name.charCodeAt(i).toString(16).padStart(4, '0');
  }
  return hex;
});
process.stdout.write(lines.sort().join('\n') + '\n');
