// Writes a scenario with SheetJS cfb. The entries come from "interop_write describe NAME" on
// standard input: "storage|stream <canonical path> <size> <seed> <header>" in creation order.
//
//   node cfb_write.js OUTPUT < description
'use strict';
const fs = require('fs');
const path = require('path');
const CFB = require(path.join(__dirname, 'node_modules', 'cfb'));

// The same bytes as patternByte and fillBytes of scenarios.h.
function streamBytes(size, seed, header) {
  const data = Buffer.alloc(size);
  for (let i = 0; i < size; ++i) {
    data[i] = ((i * 7 + Math.floor(i / 512) * 13 + Math.floor(i / 131072)) ^ (seed * 101)) & 0xff;
  }
  if (header !== 0 && size >= 2) {
    data[0] = header & 0xff;
    data[1] = header >> 8;
  }
  return data;
}

function unescapeName(name) {
  return name.replace(/%([0-9A-F]{2})/g, (m, hex) => String.fromCharCode(parseInt(hex, 16)));
}

const cfb = CFB.utils.cfb_new();
const description = fs.readFileSync(0, 'latin1');
for (const line of description.split('\n')) {
  if (line === '') {
    continue;
  }
  const [type, canonical, size, seed, header] = line.split(' ');
  const names = canonical.split('/').map(unescapeName);
  if (type === 'storage') {
    // cfb_add makes only streams (and their parents); an empty storage is added to the index.
    cfb.FullPaths.push('Root Entry/' + names.join('/') + '/');
    cfb.FileIndex.push({name: names[names.length - 1], type: 1, size: 0, content: null});
  } else {
    // Every parent storage is already in the index (the description lists parents first), so
    // the existence checks, quadratic over thousands of siblings, are left out.
    const data = streamBytes(Number(size), Number(seed), Number(header));
    CFB.utils.cfb_add(cfb, '/' + names.join('/'), data, {unsafe: true});
  }
}
fs.writeFileSync(process.argv[2], CFB.write(cfb, {type: 'buffer'}));
