// The secrets rule on long texts: 256 KiB and 4 MiB of each shape that once made a pattern go back over
// what it had passed, overflowed the stack, or made the rule do more for each character than prose does
// (a value as long as the text, a short secret every few characters, a new secret name every few), through the page's copy
// (frontend/data/secrets.ts) and the development bridge's (bridge.py), against plain prose of the same
// length through the same copy in the same round. Goal: each within 2x. A copy that throws on a shape
// says so in that shape's row.
//
//   cd frontend && npx vite-node ../bench/secrets_rule_bench.ts
//
// VANTORIX_BENCH_ROUNDS sets the rounds (12 by default; below six there is no verdict); VANTORIX_BENCH_SIZES the
// sizes in KiB ("256,4096" by default). VANTORIX_SECRETS_TS and VANTORIX_SECRETS_PY name other copies of the
// two files (an older commit's, for figures from before).
import { spawnSync } from "node:child_process";
import { dirname, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { medianRange } from "./rounds.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const SIZES = (process.env.VANTORIX_BENCH_SIZES ?? "256,4096").split(",").map((size) => Number(size) * 1024);
const GOAL = 2;
const rounds = Math.max(1, Number(process.env.VANTORIX_BENCH_ROUNDS) || 12);
const tsCopy = process.env.VANTORIX_SECRETS_TS ?? resolve(here, "../frontend/data/secrets.ts");
const pyCopy = process.env.VANTORIX_SECRETS_PY ?? resolve(here, "../tools/dev-bridge/bridge.py");

const PROSE =
  "The console starts the service, checks the layers it needs and shows where each one stands. " +
  "When a download fails, it names the mirror, waits a little and tries the next one; the user may retry, " +
  "read the log (last 200 lines), or export a report for support. Nothing here is a secret: model m2, port 8080. ";

/** A shape: its name, and the text of `size` characters it makes. */
type Shape = [string, (size: number) => string];

function repeated(unit: string): (size: number) => string {
  return (size) => unit.repeat(Math.ceil(size / unit.length)).slice(0, size);
}

function after(head: string, unit: string): (size: number) => string {
  return (size) => head + repeated(unit)(size - head.length);
}

/** Units that differ from one another: `unit(i)` for i = 1, 2, … until the text is long enough. */
function distinct(unit: (index: number) => string): (size: number) => string {
  return (size) => {
    const parts: string[] = [];
    let length = 0;
    for (let index = 1; length < size; index += 1) {
      const part = unit(index);
      parts.push(part);
      length += part.length;
    }
    return parts.join("").slice(0, size);
  };
}

const SHAPES: Shape[] = [
  ["a-a-…", repeated("a-")],
  ["x.x.…", repeated("x.")],
  ["a:b|a:b…", repeated("a:b|")],
  ["http://u: repeated", repeated("http://u:")],
  ["password=<one value>", after("password=", "a")],
  ["token=<one value>", after("token=", "a")],
  ['name="token" …', repeated('name="token" ')],
  [":\\/\\/ …", repeated(":\\/\\/")],
  ["https://u:a/ …", repeated("https://u:a/")],
  ["x://u:a/@ …", repeated("x://u:a/@ ")],
  ["bearer bearer …", repeated("bearer ")],
  ["key: key: …", repeated("key: ")],
  ["token a1 …", repeated("token a1 ")],
  ["login u password …", repeated("login u password ")],
  ["mysql -pa -pa …", after("mysql ", "-pa ")],
  ["curl -u a: …", after("curl ", "-u a: ")],
  ["密码是 a …", repeated("密码是 a")],
  ['"curl -u a: …', after('"curl ', "-u a: ")],
  ["-----END X----- …", repeated("-----END X-----")],
  ["password a错 …", repeated("password a错 ")],
  ["a1Token=v a2Token=v …", distinct((index) => `a${index}Token=v `)],
  ["mysql -p<one value>", after("mysql -p", "a")],
  ["redis-cli -a a …", after("redis-cli ", "-a a ")],
  ["docker login -p a …", after("docker login -u ci ", "-p a ")],
  ["curl \\ -u a:b \\ …", after("curl -sS \\\n", "  -u a:b \\\n")],
  ["<password>a</password> …", repeated("<password>a</password>")],
  ['<add key="ApiKey" …', repeated('<add key="ApiKey" value="a"/>')],
  ["AKIA… AKIA… …", repeated("AKIAABCDEFGHIJKLMNOP ")],
  ["gsk_a1 …", repeated("gsk_a1 ")],
  ["PGPASSWORD=a\\n …", repeated("PGPASSWORD=a\n")],
  ["口令：a\\n …", repeated("口令：a\n")],
];

// The same rounds in Python: for each round the baseline, then each shape; seconds per run as JSON, and
// the error each shape that threw gave.
const PYTHON_TIMER = `
import json, runpy, sys, time
without_secrets = runpy.run_path(sys.argv[1])["without_secrets"]
texts = json.load(sys.stdin)
rounds = int(sys.argv[2])
times, failures = [], [""] * len(texts)
for _ in range(rounds):
    row = []
    for index, text in enumerate(texts):
        start = time.perf_counter()
        try:
            if not failures[index]:
                without_secrets(text)
        except Exception as error:
            failures[index] = type(error).__name__
        row.append(time.perf_counter() - start)
    times.append(row)
print(json.dumps({"times": times, "failures": failures[1:]}))
`;

function report(copy: string, size: number, times: number[][], failures: string[]): void {
  SHAPES.forEach(([name], index) => {
    if (failures[index]) {
      console.log(`${copy.padEnd(7)} ${`${size / 1024} KiB`.padEnd(9)} ${name.padEnd(26)} threw ${failures[index]}; goal ${GOAL}: NOT met`);
      return;
    }
    const ratios = times.map((row) => row[index + 1] / row[0]).sort((a, b) => a - b);
    const median = ratios[Math.floor(ratios.length / 2)];
    const range = medianRange(ratios);
    const verdict = !range ? "(too few rounds)" : range[1] <= GOAL ? "met" : range[0] > GOAL ? "NOT met" : "undecided";
    const baseline = times.map((row) => row[0]).sort((a, b) => a - b)[Math.floor(times.length / 2)];
    const shape = times.map((row) => row[index + 1]).sort((a, b) => a - b)[Math.floor(times.length / 2)];
    console.log(
      `${copy.padEnd(7)} ${`${size / 1024} KiB`.padEnd(9)} ${name.padEnd(26)} prose ${(baseline * 1000).toFixed(1)} ms, shape ${(shape * 1000).toFixed(1)} ms; ` +
        `ratio min ${ratios[0].toFixed(2)} median ${median.toFixed(2)} max ${ratios[ratios.length - 1].toFixed(2)}` +
        `${range ? ` median at 95 % ${range[0].toFixed(2)}-${range[1].toFixed(2)}` : ""}; goal ${GOAL}: ${verdict}`,
    );
  });
}

const { withoutSecrets } = (await import(pathToFileURL(tsCopy).href)) as { withoutSecrets: (text: string) => string };
console.log(`rounds ${rounds}`);
for (const size of SIZES) {
  const texts = [repeated(PROSE)(size), ...SHAPES.map(([, shape]) => shape(size))];
  withoutSecrets(texts[0]);
  const failures = SHAPES.map(() => "");
  const pageTimes: number[][] = [];
  for (let round = 0; round < rounds; round += 1) {
    pageTimes.push(
      texts.map((text, index) => {
        const start = performance.now();
        try {
          if (index === 0 || !failures[index - 1]) withoutSecrets(text);
        } catch (error) {
          failures[index - 1] = String(error);
        }
        return (performance.now() - start) / 1000;
      }),
    );
  }
  report("page", size, pageTimes, failures);

  const python = spawnSync("python3", ["-c", PYTHON_TIMER, pyCopy, String(rounds)], {
    input: JSON.stringify(texts),
    encoding: "utf-8",
    maxBuffer: 1 << 26,
  });
  if (python.status !== 0) throw new Error(`the bridge's copy failed: ${python.stderr}`);
  const bridge = JSON.parse(python.stdout) as { times: number[][]; failures: string[] };
  report("bridge", size, bridge.times, bridge.failures);
}
