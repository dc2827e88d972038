export const log = (msg) => varnel.invoke("log_event", { level: "test", message: varnel.label + " " + msg });
export const failure = async (p) => {
  try {
    await p;
    return "(resolved)";
  } catch (e) {
    return e.message;
  }
};
