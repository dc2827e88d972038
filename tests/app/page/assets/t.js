import { log, failure } from "./util.js";

if (location.hash === "#transfers") {
  await varnel.listen("ping", async (p) => {
    await log("got ping " + JSON.stringify(p));
    await varnel.emit("transfers-got-ping", null);
  });
  await log("stored " + localStorage.getItem("shared"));
  await varnel.emit("transfers-ready", null);
} else {
  localStorage.setItem("shared", "from-main");
  await varnel.listen("ping", (p) => log("got ping " + JSON.stringify(p)));
  await varnel.listen("transfers-ready", async () => {
    await log("diagnostics " + (await varnel.invoke("diagnostics")));
  });
  await varnel.listen("transfers-got-ping", async () => {
    await varnel.invoke("set_unfinished_transfers", { n: 2 });
    await varnel.invoke("check_update"); // the test closes `main` from here
  });
  await varnel.listen("quit-requested", async (p) => {
    await log("quit-requested " + JSON.stringify(p));
    varnel.invoke("quit_app");
  });
  await log("log_dir " + typeof (await varnel.invoke("log_dir")));
  await log("refused " + (await failure(varnel.invoke("set_unfinished_transfers", { n: -1 }))));
  await log("unknown " + (await failure(varnel.invoke("nope_command"))));
  await log("missing " + (await failure(varnel.invoke("list_sites"))));
  await log("shell " + (await failure(varnel.call("window.set_size", { width: 1 }))));
  await log("version " + (await varnel.appVersion()));
  await varnel.invoke("notify", { title: "Upload finished", body: "a \u2028 b" });
  await varnel.setTitle("Set by page");
  await log("title " + (await varnel.call("window.title")));
  await varnel.listen("open-url", async (p) => {
    await log("open-url " + JSON.stringify(p));
    await log("pending " + JSON.stringify(await varnel.invoke("take_pending_urls")));
  });
  await log("second launch exit " + (await varnel.invoke("install_update")));
  const accounts = Array.from({ length: 50 }, (_, i) => "a" + i);
  const answers = await Promise.all(accounts.map((account) => varnel.invoke("secret_get", { account })));
  await log("parallel " + (JSON.stringify(answers) === JSON.stringify(accounts) ? "all answered" : "mixed up"));
  const reactive = new Proxy({ account: "through-proxy", names: new Proxy(["a b"], {}) }, {});
  await log("proxied args " + JSON.stringify(await varnel.invoke("secret_get", reactive)));
  await log("task refusal " + (await failure(varnel.invoke("secret_get", {}))));
  // Script the application did not pack, inline in the page or in a frame, or a frame of another
  // origin, never runs, so it cannot reach the commands (the test counts the calls at the end).
  const refused = new Promise((resolve) =>
    document.addEventListener("securitypolicyviolation", (e) => resolve(e.effectiveDirective), { once: true }),
  );
  const call = "webkit.messageHandlers.invoke.postMessage({ cmd: 'foreign_probe' })";
  const framed = document.createElement("iframe");
  framed.srcdoc = "<script>" + call + "</" + "script>";
  document.body.append(framed);
  const foreign = document.createElement("iframe");
  foreign.src = "http://127.0.0.1:9/";
  document.body.append(foreign);
  const inline = document.createElement("script");
  inline.textContent = call;
  document.head.append(inline);
  await log("refused " + (await refused));
  await varnel.invoke("open_transfers_window");
}
