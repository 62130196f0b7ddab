// Follows the station's live state (Server-Sent Events on /events) and draws one tile per USB port
// in the station's order. Texts from boards go in as text, never as markup.
"use strict";

const phases = {
  waiting: ["\u2026", "idle"], checking: ["\u2699", "busy"], writing: ["\u25B6", "busy"],
  verifying: ["\u27F3", "busy"], passed: ["\u2714", "pass"], failed: ["\u2716", "fail"],
  refused: ["\u2298", "fail"], gone: ["\u23CF", "idle"],
};

function text(element, value) {
  element.textContent = value;
}

function bytes(count) {
  const units = ["B", "KiB", "MiB", "GiB", "TiB"];
  let unit = 0;
  for (; count >= 1024 && unit < units.length - 1; unit++) count /= 1024;
  return (unit ? count.toFixed(1) : String(count)) + " " + units[unit];
}

function duration(seconds) {
  seconds = Math.round(seconds);
  const hours = Math.floor(seconds / 3600), minutes = Math.floor(seconds / 60) % 60;
  const rest = String(seconds % 60).padStart(2, "0");
  return hours ? hours + ":" + String(minutes).padStart(2, "0") + ":" + rest : minutes + ":" + rest;
}

function part(parent, tag, name) {
  const element = document.createElement(tag);
  element.className = name;
  parent.appendChild(element);
  return element;
}

function makeTile(path) {
  const tile = document.createElement("div");
  tile.id = "port-" + path;
  tile.dataset.path = path;
  for (const name of ["path", "phase", "bar", "numbers", "facts", "reason"]) part(tile, "div", name);
  part(tile.querySelector(".bar"), "div", "fill");
  return tile;
}

function fillTile(tile, port) {
  const [symbol, look] = phases[port.phase] || ["?", "idle"];
  tile.className = "tile " + look;
  tile.dataset.phase = port.phase;
  text(tile.querySelector(".path"), port.path + (port.number ? "  #" + port.number : ""));
  text(tile.querySelector(".phase"), symbol + " " + port.phase);
  const moving = port.phase === "writing" || port.phase === "verifying";
  const percent = port.total_bytes ? Math.min(100, Math.floor((100 * port.done_bytes) / port.total_bytes)) : 0;
  tile.querySelector(".bar").style.visibility = moving ? "visible" : "hidden";
  tile.querySelector(".fill").style.width = percent + "%";
  tile.dataset.percent = moving ? percent : "";
  let numbers = "";
  if (moving) {
    numbers = percent + "% \u00B7 " + bytes(port.done_bytes) + " / " + bytes(port.total_bytes);
    if (port.rate !== null) numbers += " \u00B7 " + bytes(port.rate) + "/s";
    if (port.eta_seconds !== null) numbers += " \u00B7 ETA " + duration(port.eta_seconds);
  }
  text(tile.querySelector(".numbers"), numbers);
  const facts = [port.serial, port.product, port.image].filter((fact) => fact !== null && fact !== "");
  text(tile.querySelector(".facts"), facts.join("  \u00B7  "));
  text(tile.querySelector(".reason"), port.reason || "");
}

// The station's clock as of the last state, so that the elapsed time goes on between states.
let clock = null;

function showElapsed() {
  if (clock) text(document.getElementById("elapsed"), "for " + duration(clock.seconds + (Date.now() - clock.at) / 1000));
}

function render(state) {
  clock = { seconds: state.elapsed_seconds, at: Date.now() };
  showElapsed();
  text(document.getElementById("station-id"), state.station_id);
  text(document.getElementById("tag"), state.tag || "");
  text(document.getElementById("target"), state.done + (state.target ? " of " + state.target : "") + " done");
  text(document.getElementById("passed"), "\u2714 " + state.passed + " passed");
  text(document.getElementById("failed"), "\u2716 " + state.failed + " failed");
  text(document.getElementById("refused"), "\u2298 " + state.refused + " refused");
  text(document.getElementById("per-hour"), state.boards_per_hour.toFixed(1) + " boards per hour");
  const ports = document.getElementById("ports");
  document.getElementById("no-boards").hidden = state.ports.length > 0;
  for (const port of state.ports) {
    const tile = document.getElementById("port-" + port.path) || makeTile(port.path);
    fillTile(tile, port);
    ports.appendChild(tile); // in the station's order, which is the ports' order
  }
  const list = document.getElementById("failure-list");
  list.replaceChildren();
  for (const failure of state.last_failures) {
    const item = document.createElement("li");
    text(item, (failure.serial || "-") + " (" + failure.path + "): " + failure.reason);
    list.appendChild(item);
  }
}

function follow() {
  const link = document.getElementById("link");
  const events = new EventSource("/events");
  events.addEventListener("state", (event) => {
    link.className = "link-live";
    text(link, "live");
    render(JSON.parse(event.data));
  });
  events.addEventListener("end", () => {
    events.close();
    clock = null;
    link.className = "link-waiting";
    text(link, "the station stopped");
  });
  events.onerror = () => {
    link.className = "link-lost";
    text(link, "\u26A0 no link to the station");
  };
}

follow();
setInterval(showElapsed, 1000);
