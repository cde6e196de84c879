// Canonical listing (scenarios.h) of a compound file as SheetJS cfb reads it: the tree that the
// entries' sibling and child links form, each entry with the bytes SheetJS read for it, and each
// looked up again by its path with CFB.find.
//
//   node cfb_dump.js FILE [--paths-in-directory-order]
//
// SheetJS builds every entry's full path (FullPaths, which CFB.find goes by) in one pass over the
// directory in index order, so an entry that lies before its parent storage in the directory gets
// a wrong path and cannot be found by its right one. The format puts no order on entries: Wine,
// modifying a file in place, moves a changed storage's entry to the end. With the option such
// entries are listed from the links without the lookup; without it each prints an error line.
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

// Entry index -> names from the root down, for every entry the links reach from the root.
function linkedPaths(index) {
  const paths = new Map();
  const root = index.findIndex((e) => e.type === 5);
  if (root < 0) {
    return paths;
  }
  const seen = new Set([root]);
  const storages = [[root, []]];
  while (storages.length > 0) {
    const [storage, names] = storages.pop();
    const pending = [index[storage].C];
    while (pending.length > 0) {
      const i = pending.pop();
      if (!(i >= 0 && i < index.length) || seen.has(i)) {
        continue;
      }
      seen.add(i);
      const e = index[i];
      const here = names.concat([e.name]);
      paths.set(i, here);
      pending.push(e.L, e.R);
      if (e.type === 1) {
        storages.push([i, here]);
      }
    }
  }
  return paths;
}

const tolerateOrder = process.argv.includes('--paths-in-directory-order');
const cfb = CFB.read(fs.readFileSync(process.argv[2]), {type: 'buffer'});
const paths = linkedPaths(cfb.FileIndex);
const lines = [];
for (let i = 0; i < cfb.FileIndex.length; ++i) {
  const entry = cfb.FileIndex[i];
  // Type 0 entries are the directory's unused slots; type 5 is the root.
  if (entry.type !== 1 && entry.type !== 2) {
    continue;
  }
  // FullPaths begin with the root's name; storages end with '/'.
  const listed = cfb.FullPaths[i].replace(/\/$/, '').split('/').slice(1);
  const names = paths.get(i);
  if (names === undefined) {
    lines.push('error ' + listed.map(escapeName).join('/') + ' not reached by the links');
    continue;
  }
  const canonical = names.map(escapeName).join('/');
  if (listed.join('/') !== names.join('/')) {
    if (!tolerateOrder) {
      lines.push('error ' + canonical + ' FullPaths gives ' + listed.map(escapeName).join('/'));
    }
  } else {
    // CFB.find takes a storage's path with its trailing '/'.
    const found = CFB.find(cfb, '/' + names.join('/') + (entry.type === 1 ? '/' : ''));
    if (found !== entry) {
      lines.push('error ' + canonical + ' CFB.find gave ' + (found ? found.name : 'nothing'));
    }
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
