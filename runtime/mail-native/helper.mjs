// The mail helper: reads one JSON request from standard input to its end
// and writes one JSON reply to standard output, {"ok": true, "result": ...}
// or {"ok": false, "error": "..."}, then ends. Diagnostics go to standard
// error only.
//
// Connecting an account and sending through it need an application
// registration with each provider, which this build does not carry, so
// every action answers with a clear refusal.

const MAX_REQUEST = 64 * 1024 * 1024;

function reply(value) {
  process.stdout.write(JSON.stringify(value), () => process.exit(0));
}

function refuse(error) {
  reply({ ok: false, error });
}

async function readRequest() {
  const chunks = [];
  let size = 0;
  for await (const chunk of process.stdin) {
    size += chunk.length;
    if (size > MAX_REQUEST) throw new Error("request too large");
    chunks.push(chunk);
  }
  return JSON.parse(Buffer.concat(chunks).toString("utf8"));
}

const PROVIDERS = new Set(["outlook", "gmail"]);

function answer(request) {
  if (request === null || typeof request !== "object" || Array.isArray(request)) {
    return refuse("The email request was not understood.");
  }
  const { action, provider } = request;
  if (!PROVIDERS.has(provider)) {
    return refuse("Unknown email provider.");
  }
  switch (action) {
    case "connect":
      return refuse(
        "Connecting an email account is not available in this build. Install a release that includes email sign-in.",
      );
    case "send":
      return refuse(
        "Sending email is not available in this build. Install a release that includes email sign-in.",
      );
    default:
      return refuse("The email request was not understood.");
  }
}

try {
  answer(await readRequest());
} catch (error) {
  process.stderr.write(`mail helper: ${error && error.message ? error.message : error}\n`);
  refuse("The email request could not be read.");
}
