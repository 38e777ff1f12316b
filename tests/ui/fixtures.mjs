// Writes what the release repository is made from: a small game, a news feed of five items and
// a picture for it. Usage: node fixtures.mjs <game dir> <news dir>
// The game's size is what makes a download at 2 МБ/с last a few seconds, long enough to see
// the bar, its metrics and the pause button, and short enough for the whole run.
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { deflateSync } from "node:zlib";

export const GAME_FILES = [
  ["DV Varer.exe", 512 * 1024, 1],
  ["assets.pak", 12 * 1024 * 1024, 2],
];
export const NEWS_PICTURE = "ashen-moon.png";
export const NEWS_TITLES = ["Сезон «Пепельная луна»", "Патч 1.0.1: баланс", "Турнир отрядов", "Новые карты", "Итоги ЗБТ"];

// Deterministic filler that does not compress, so a proxy or a server cannot shrink the download.
function noise(size, seed) {
  const out = Buffer.alloc(size);
  let x = seed >>> 0 || 1;
  for (let i = 0; i < size; i++) {
    x ^= x << 13;
    x ^= x >>> 17;
    x ^= x << 5;
    out[i] = x & 0xff;
  }
  return out;
}

function crc32(buffer) {
  let crc = ~0;
  for (const byte of buffer) {
    crc ^= byte;
    for (let k = 0; k < 8; k++) crc = (crc >>> 1) ^ (0xedb88320 & -(crc & 1));
  }
  return ~crc >>> 0;
}

function chunk(type, data) {
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([length, body, crc]);
}

// A 320 × 180 RGB picture: a dark amber gradient with a pale disc, enough to tell it apart
// from the page's own hero picture.
export function picture(width = 320, height = 180) {
  const rows = [];
  for (let y = 0; y < height; y++) {
    const row = Buffer.alloc(1 + width * 3);
    for (let x = 0; x < width; x++) {
      const inDisc = (x - 230) ** 2 + (y - 70) ** 2 < 40 ** 2;
      const r = inDisc ? 240 : 20 + Math.round((x / width) * 120);
      const g = inDisc ? 220 : 12 + Math.round((y / height) * 40);
      const b = inDisc ? 180 : 30;
      row.set([r, g, b], 1 + x * 3);
    }
    rows.push(row);
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", deflateSync(Buffer.concat(rows))),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

export function newsFeed() {
  return {
    updatedAt: "2027-03-14T12:00:00Z",
    items: NEWS_TITLES.map((title, i) => ({
      id: "feed-" + (i + 1),
      title,
      subtitle: "Подзаголовок новости " + (i + 1),
      category: i === 0 ? "СОБЫТИЕ" : "ПАТЧ",
      badge: i === 0 ? "ГОРЯЧЕЕ" : "",
      date: "1" + i + ".03.2027",
      image: i === 0 ? "img/" + NEWS_PICTURE : "",
      body: "Текст новости " + (i + 1) + ".\nВторая строка.",
    })),
  };
}

function main() {
  const [gameDir, newsDir] = process.argv.slice(2);
  if (!gameDir || !newsDir) {
    console.error("usage: node fixtures.mjs <game dir> <news dir>");
    process.exit(2);
  }
  // Names the uninstaller knows, so an uninstall leaves the folder as it says: the player's
  // config.json stays when the profile is kept.
  mkdirSync(gameDir, { recursive: true });
  for (const [name, size, seed] of GAME_FILES) writeFileSync(path.join(gameDir, name), noise(size, seed));
  writeFileSync(path.join(gameDir, "config.json"), JSON.stringify({ volume: 80 }) + "\n");
  mkdirSync(path.join(newsDir, "img"), { recursive: true });
  writeFileSync(path.join(newsDir, "img", NEWS_PICTURE), picture());
  writeFileSync(path.join(newsDir, "news.json"), JSON.stringify(newsFeed(), null, 2));
}

if (import.meta.url === `file://${process.argv[1]}`) main();
