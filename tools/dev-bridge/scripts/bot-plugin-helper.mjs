// Development stand-in for the package's chat plug-in helper (copied into the package folder
// by the development bridge). "login-<platform>" prints a QR code as rows of terminal cells
// with light and dark backgrounds, like the real helpers do, then a login address; then it
// waits to be ended, or exits at once with the code in VANTORIX_DEV_HELPER_EXIT when that is
// set. The pattern only looks like a QR code: the console draws its own from the address.
import { createHash, randomBytes } from "node:crypto";

const ESC = "\u001b";
const SIZE = 21;
const QUIET = 2;
const WAIT_SECONDS = Number(process.env.VANTORIX_DEV_HELPER_WAIT_SECONDS || 600);

function finder(row, col) {
  for (const [top, left] of [[0, 0], [0, SIZE - 7], [SIZE - 7, 0]]) {
    const r = row - top;
    const c = col - left;
    if (r >= 0 && r < 7 && c >= 0 && c < 7) {
      const ring = Math.min(r, c, 6 - r, 6 - c);
      return ring !== 1;
    }
  }
  return null;
}

function modules(address) {
  const bits = createHash("sha256").update(address).digest();
  const grid = [];
  let n = 0;
  for (let row = 0; row < SIZE; row += 1) {
    const line = [];
    for (let col = 0; col < SIZE; col += 1) {
      const fixed = finder(row, col);
      if (fixed !== null) line.push(fixed);
      else if (row === 6 || col === 6) line.push((row + col) % 2 === 0);
      else {
        line.push(((bits[(n >> 3) % bits.length] >> (n & 7)) & 1) === 1);
        n += 1;
      }
    }
    grid.push(line);
  }
  return grid;
}

// Dark modules as black cells, light ones (and the quiet zone) as white cells, two columns each.
function rows(grid) {
  const width = SIZE + 2 * QUIET;
  const padded = [];
  for (let row = -QUIET; row < SIZE + QUIET; row += 1) {
    const line = [];
    for (let col = -QUIET; col < SIZE + QUIET; col += 1) line.push(grid[row]?.[col] ?? false);
    padded.push(line.slice(0, width));
  }
  return padded.map((line) => {
    let out = "";
    let start = 0;
    for (let i = 1; i <= line.length; i += 1) {
      if (i === line.length || line[i] !== line[start]) {
        out += `${ESC}[${line[start] ? 40 : 47}m${" ".repeat(2 * (i - start))}${ESC}[0m`;
        start = i;
      }
    }
    return out;
  });
}

const [action = ""] = process.argv.slice(2);
const match = /^login-(feishu|weixin|dingtalk)$/.exec(action);
if (!match) {
  process.stderr.write(`usage: bot-plugin-helper.mjs login-feishu|login-weixin|login-dingtalk (got "${action}")\n`);
  process.exit(2);
}
const platform = match[1];
const address = `https://login.example.com/${platform}/qrcode?session=${randomBytes(6).toString("hex")}`;

console.log(`${ESC}[1m[${platform}] 正在准备扫码登录...${ESC}[0m`);
for (const row of rows(modules(address))) console.log(row);
console.log(`请使用手机扫描上方二维码，或打开链接登录：${address}`);

const code = process.env.VANTORIX_DEV_HELPER_EXIT;
if (code !== undefined && code !== "") {
  if (Number(code) !== 0) console.error(`[${platform}] 登录未完成 (development exit ${code})`);
  process.exit(Number(code));
}
console.log(`[${platform}] 等待扫码确认...`);
setTimeout(() => {
  console.log(`[${platform}] 等待超时`);
  process.exit(1);
}, WAIT_SECONDS * 1000);
