// Development stand-in for the package's sign-in and onboarding helper (copied into the
// package folder by the development bridge). It opens no terminal: it says what it would run
// and exits with the code in VANTORIX_DEV_ONBOARD_EXIT (0 when unset).
const [action = ""] = process.argv.slice(2);
if (action !== "onboard" && action !== "openai-browser") {
  process.stderr.write(`usage: vantorix-auth-terminal.mjs onboard|openai-browser (got "${action}")\n`);
  process.exit(2);
}
const code = Number(process.env.VANTORIX_DEV_ONBOARD_EXIT || 0);
if (code === 0) console.log(`[${action}] a terminal would open here and run: vantorix ${action === "onboard" ? "onboard" : "auth"}`);
else console.error(`[${action}] the terminal could not be opened (development exit ${code})`);
process.exit(code);
