// A second, independent reader for the tests: prints one table of an Access
// file with the npm package mdb-reader, in the text form of
// `checkin-admin dump` (header row, text and Date/Time in double quotes,
// numbers bare, Yes/No as 1/0, dates as YYYY-MM-DD HH:MM:SS, null empty,
// CR LF).
// Usage: node read_mdb.mjs MODULE_DIR FILE TABLE
import { readFileSync } from "fs";
import { join } from "path";
import { pathToFileURL } from "url";

const [moduleDir, file, tableName] = process.argv.slice(2);
const { default: MDBReader } = await import(pathToFileURL(join(moduleDir, "lib/node/index.js")).href);

const reader = new MDBReader(readFileSync(file));
const table = reader.getTable(tableName);
const columns = table.getColumns();
const pad = (n) => String(n).padStart(2, "0");
const text = (v, type) => {
  if (v === null || v === undefined) return "";
  if (typeof v === "boolean") return v ? "1" : "0";
  if (v instanceof Date) {
    // mdb-reader reads days since 1899-12-30 as UTC; whole seconds as we print them.
    const d = new Date(Math.round(v.getTime() / 1000) * 1000);
    return `"${d.getUTCFullYear()}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())} ` +
           `${pad(d.getUTCHours())}:${pad(d.getUTCMinutes())}:${pad(d.getUTCSeconds())}"`;
  }
  if (type === "text" || type === "memo") return '"' + String(v).replaceAll('"', '""') + '"';
  return String(v);
};
let out = columns.map((c) => c.name).join(",") + "\r\n";
for (const row of table.getData())
  out += columns.map((c) => text(row[c.name], c.type)).join(",") + "\r\n";
process.stdout.write(out);
