// Canonical listing (scenarios.h) of a compound file as SheetJS cfb reads it: every entry of its
// index, each looked up again by its path with CFB.find.
'use strict';
const fs = require('fs');
const crypto = require('crypto');
const path = require('path');
const CFB = require(path.join(__dirname, 'node_modules', 'cfb'));

function escapeName(name) {
  let out = '';
  for (const ch of name) {
    const b = ch.charCodeAt(0) & 0xff;
    if (b > 0x20 && b < 0x7f && b !== 0x25 && b !== 0x2f) {
      out += String.fromCharCode(b);
    } else {
      out += '%' + b.toString(16).toUpperCase().padStart(2, '0');
    }
  }
  return out;
}

const cfb = CFB.read(fs.readFileSync(process.argv[2]), {type: 'buffer'});
const lines = [];
for (let i = 0; i < cfb.FullPaths.length; ++i) {
  const entry = cfb.FileIndex[i];
  // Type 0 entries are the directory's unused slots; type 5 is the root.
  if (entry.type !== 1 && entry.type !== 2) {
    continue;
  }
  // FullPaths begin with the root's name; storages end with '/'.
  const names = cfb.FullPaths[i].replace(/\/$/, '').split('/').slice(1);
  const canonical = names.map(escapeName).join('/');
  // CFB.find takes a storage's path with its trailing '/'.
  const found = CFB.find(cfb, '/' + names.join('/') + (entry.type === 1 ? '/' : ''));
  if (found !== entry) {
    lines.push('error ' + canonical + ' CFB.find gave ' + (found ? found.name : 'nothing'));
  }
  if (entry.type === 1) {
    lines.push('storage ' + canonical);
  } else {
    const content = Buffer.from(entry.content || []);
    if (content.length !== entry.size) {
      lines.push('error ' + canonical + ' content ' + content.length + ' bytes, size ' + entry.size);
    }
    const digest = crypto.createHash('sha256').update(content).digest('hex');
    lines.push('stream ' + canonical + ' ' + content.length + ' ' + digest);
  }
}
process.stdout.write(lines.map((l) => l + '\n').join(''));
