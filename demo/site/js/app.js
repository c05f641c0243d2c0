// The demo portal: a single page that draws the section named by the
// address, a search opened with Cmd/Ctrl-K, a panel of the push events that
// the desktop app sends, and, in the app, a native menu on transaction rows.

import * as data from "./data.js";
import { inDesktopApp, invoke, listen } from "./shell.js";

const PUSH_EVENTS = ["apns-token", "apns-registration-error", "apns-notification-opened"];
const STORE_KEY = "quilby-demo-events";
const MAX_EVENTS = 100;

// ---------------------------------------------------------------- helpers

const $ = (selector) => document.querySelector(selector);

function escapeHtml(value) {
  return String(value).replace(/[&<>"']/g, (c) =>
    ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" })[c]);
}

// Tagged template that escapes every interpolated value unless it is
// already markup made by html``.
class Markup { constructor(text) { this.text = text; } toString() { return this.text; } }
function html(strings, ...values) {
  let out = strings[0];
  values.forEach((value, i) => {
    const parts = Array.isArray(value) ? value : [value];
    out += parts.map((v) => (v instanceof Markup ? v.text : escapeHtml(v ?? ""))).join("");
    out += strings[i + 1];
  });
  return new Markup(out);
}

function money(cents, { sign = false } = {}) {
  const text = (Math.abs(cents) / 100).toLocaleString("en-US", { style: "currency", currency: "USD" });
  if (cents < 0) return "−" + text;
  return sign && cents > 0 ? "+" + text : text;
}

const ICONS = {
  home: "M3 10.5 12 3l9 7.5V20a1 1 0 0 1-1 1h-5v-6H9v6H4a1 1 0 0 1-1-1z",
  card: "M3 6a2 2 0 0 1 2-2h14a2 2 0 0 1 2 2v12a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2zm0 4h18M7 15h4",
  expense: "M6 3h12v18l-3-2-3 2-3-2-3 2zM9 8h6M9 12h6",
  list: "M8 6h13M8 12h13M8 18h13M3.5 6h.01M3.5 12h.01M3.5 18h.01",
  bank: "M3 10 12 4l9 6M5 10v8m4.5-8v8m5-8v8M19 10v8M3 20h18",
  receipt: "M7 3h10a1 1 0 0 1 1 1v17l-3-2-3 2-3-2-3 2V4a1 1 0 0 1 1-1zM9 8h6M9 12h4",
  help: "M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18zm-2.5-11.5a2.5 2.5 0 1 1 3.5 2.3c-.6.3-1 .8-1 1.5V14m0 3h.01",
  gear: "M12 15a3 3 0 1 0 0-6 3 3 0 0 0 0 6zm7.4-3a7.4 7.4 0 0 0-.1-1.3l2-1.6-2-3.4-2.4 1a7.5 7.5 0 0 0-2.2-1.3L14.3 3h-4l-.4 2.4a7.5 7.5 0 0 0-2.2 1.3l-2.4-1-2 3.4 2 1.6a7.4 7.4 0 0 0 0 2.6l-2 1.6 2 3.4 2.4-1a7.5 7.5 0 0 0 2.2 1.3l.4 2.4h4l.4-2.4a7.5 7.5 0 0 0 2.2-1.3l2.4 1 2-3.4-2-1.6c.1-.4.1-.9.1-1.3z",
  search: "M11 18a7 7 0 1 0 0-14 7 7 0 0 0 0 14zm5-2 5 5",
  bell: "M6 16V11a6 6 0 1 1 12 0v5l2 2H4zm4 4a2 2 0 0 0 4 0",
  close: "M6 6l12 12M18 6 6 18",
};

function icon(name) {
  return `<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><path d="${ICONS[name]}"/></svg>`;
}

function decorateIcons(root = document) {
  root.querySelectorAll("[data-icon]").forEach((element) => {
    if (element.dataset.iconDone) return;
    element.dataset.iconDone = "1";
    element.insertAdjacentHTML("afterbegin", icon(element.dataset.icon));
  });
}

let toastTimer = 0;
function toast(text) {
  const element = $("#toast");
  element.textContent = text;
  element.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { element.hidden = true; }, 2600);
}

function chip(status) {
  const colour = {
    Active: "green", Settled: "green", Approved: "green", Verified: "green", Completed: "green", Reimbursed: "green", Matched: "green",
    Pending: "amber", "Needs receipt": "amber", Scheduled: "blue", "Pending verification": "amber", Unmatched: "amber",
    Declined: "red", Rejected: "red", Frozen: "red",
  }[status] ?? "blue";
  return html`<span class="chip ${colour}">${status}</span>`;
}

function logo(name) {
  return html`<span class="logo">${name.replace(/[^A-Za-z]/g, "").slice(0, 2).toUpperCase()}</span>`;
}

function transactionRows(list) {
  return list.map((t) => html`
    <tr data-transaction="${t.id}">
      <td><div class="merchant">${logo(t.merchant)}<span>${t.merchant}</span></div></td>
      <td class="muted">${t.category}</td>
      <td class="muted num">${t.card ? "•• " + t.card : "—"}</td>
      <td class="muted">${t.date}</td>
      <td>${chip(t.status)}</td>
      <td class="amount ${t.amount > 0 ? "delta-up" : ""}">${money(t.amount, { sign: true })}</td>
    </tr>`);
}

function transactionTable(list) {
  return html`
    <table>
      <thead><tr><th>Merchant</th><th>Category</th><th>Card</th><th>Date</th><th>Status</th><th class="amount">Amount</th></tr></thead>
      <tbody>${transactionRows(list)}</tbody>
    </table>`;
}

// ---------------------------------------------------------------- pages

function pageHead(title, subtitle, action) {
  return html`
    <div class="page-head">
      <div><h1>${title}</h1><p class="muted">${subtitle}</p></div>
      ${action ? html`<button class="button" type="button" data-demo="${action}">${action}</button>` : ""}
    </div>`;
}

function spendChart() {
  const max = Math.max(...data.monthlySpend.map(([, v]) => v));
  const width = 600, height = 190, gap = 12;
  const barWidth = (width - gap * (data.monthlySpend.length - 1)) / data.monthlySpend.length;
  const bars = data.monthlySpend.map(([month, value], i) => {
    const h = Math.round((value / max) * (height - 30));
    const x = i * (barWidth + gap);
    const current = i === data.monthlySpend.length - 1 ? " current" : "";
    return `<rect class="bar${current}" x="${x}" y="${height - 20 - h}" width="${barWidth}" height="${h}" rx="5"><title>${month}: ${money(value)}</title></rect>` +
      `<text x="${x + barWidth / 2}" y="${height - 4}" text-anchor="middle">${month}</text>`;
  });
  return new Markup(`<svg viewBox="0 0 ${width} ${height}" role="img" aria-label="Spend by month">${bars.join("")}</svg>`);
}

function desktopPanel() {
  const events = loadEvents();
  const token = events.find((e) => e.name === "apns-token");
  const failure = events.find((e) => e.name === "apns-registration-error");
  let state;
  if (!inDesktopApp()) state = html`<p class="muted">Open the portal in the Quilby Portal app to get push notifications on this computer.</p>`;
  else if (token) state = html`<p><span class="status-dot"></span>Notifications are on for this device.</p><pre class="payload">${token.payload}</pre>`;
  else if (failure) state = html`<p class="delta-down">Registration failed: ${failure.payload}</p>`;
  else state = html`<p class="muted">Waiting for the app to register this device…</p>`;
  return html`
    <div class="panel" id="desktop-panel">
      <div class="panel-head"><h2>Desktop app</h2>${chip(inDesktopApp() ? "Active" : "Pending")}</div>
      ${state}
      <div class="row" style="margin-top:14px">
        <span class="muted small">${events.length} event${events.length === 1 ? "" : "s"} received</span>
        <button class="button ghost" type="button" data-action="open-events">Show events</button>
      </div>
    </div>`;
}

const pages = {
  "/": () => {
    const spent = data.monthlySpend.at(-1)[1];
    const previous = data.monthlySpend.at(-2)[1];
    const change = ((spent - previous) / previous) * 100;
    const missing = data.receipts.filter((r) => !r.matched).length;
    return html`
      ${pageHead("Good morning, Maya", "Here is how Northwind Studio is doing this month.")}
      <div class="grid kpis">
        <div class="panel kpi"><div class="label">Available balance</div><div class="value num">${money(data.balance.available)}</div><div class="muted small">${money(data.balance.pending)} pending</div></div>
        <div class="panel kpi"><div class="label">Spend in December</div><div class="value num">${money(spent)}</div><div class="small ${change < 0 ? "delta-up" : "delta-down"}">${change.toFixed(1)}% against November</div></div>
        <div class="panel kpi"><div class="label">Active cards</div><div class="value num">${data.cards.filter((c) => c.status === "Active").length}</div><div class="muted small">of ${data.cards.length} issued</div></div>
        <div class="panel kpi"><div class="label">Receipts missing</div><div class="value num">${missing}</div><div class="muted small"><a href="/receipts" data-route>Match them now</a></div></div>
      </div>
      <div class="grid two" style="margin-top:16px">
        <div class="panel chart"><div class="panel-head"><h2>Spend by month</h2><span class="muted small">2026</span></div>${spendChart()}</div>
        ${desktopPanel()}
      </div>
      <div class="panel" style="margin-top:16px">
        <div class="panel-head"><h2>Recent transactions</h2><a href="/transactions" data-route>View all</a></div>
        ${transactionTable(data.transactions.slice(0, 5))}
      </div>`;
  },

  "/cards": () => html`
    ${pageHead("Cards", "Physical and virtual cards with their own limits.", "Issue card")}
    <div class="grid cards">
      ${data.cards.map((c) => html`
        <div>
          <div class="bank-card ${c.type === "Virtual" ? "virtual" : ""} ${c.status === "Frozen" ? "frozen" : ""}">
            <div class="top"><span>${c.name}</span><span>quilby</span></div>
            <div class="number">•••• •••• •••• ${c.last4}</div>
            <div class="bottom"><span>${c.holder}</span><span>${c.type}</span></div>
          </div>
          <div class="card-meta">
            <div class="row"><span class="num">${money(c.spent)} <span class="muted">of ${money(c.limit)}</span></span>${chip(c.status)}</div>
            <div class="progress"><span style="width:${Math.min(100, Math.round((c.spent / c.limit) * 100))}%"></span></div>
          </div>
        </div>`)}
    </div>`,

  "/expenses": () => html`
    ${pageHead("Expenses", "Reports waiting for you and your team.", "New report")}
    <div class="tabs" data-filter="expenses">
      ${["All", "Pending", "Needs receipt", "Approved"].map((name, i) => html`<button type="button" class="${i === 0 ? "active" : ""}" data-value="${name}">${name}</button>`)}
    </div>
    <div class="panel">
      <table>
        <thead><tr><th>Report</th><th>Submitted by</th><th>Date</th><th>Status</th><th class="amount">Amount</th></tr></thead>
        <tbody id="expense-rows">${expenseRows("All")}</tbody>
      </table>
    </div>`,

  "/transactions": () => html`
    ${pageHead("Transactions", "Every card payment, refund and transfer.", "Export CSV")}
    <div class="panel">
      <div class="panel-head"><input id="transaction-filter" type="search" placeholder="Filter by merchant or category" style="max-width:320px"></div>
      <div id="transaction-table">${transactionTable(data.transactions)}</div>
    </div>`,

  "/funding": () => html`
    ${pageHead("Funding", "Move money into your Quilby account.", "Add funds")}
    <div class="grid kpis">
      <div class="panel kpi"><div class="label">Available balance</div><div class="value num">${money(data.balance.available)}</div></div>
      <div class="panel kpi"><div class="label">Credit limit</div><div class="value num">${money(data.balance.creditLimit)}</div></div>
      <div class="panel kpi"><div class="label">Next transfer</div><div class="value num">${money(data.transfers[2].amount)}</div><div class="muted small">on ${data.transfers[2].date}</div></div>
    </div>
    <div class="grid two" style="margin-top:16px">
      <div class="panel">
        <div class="panel-head"><h2>Transfers</h2></div>
        <table>
          <thead><tr><th>Date</th><th>From</th><th>Status</th><th class="amount">Amount</th></tr></thead>
          <tbody>${data.transfers.map((x) => html`<tr><td>${x.date}</td><td>${x.from}</td><td>${chip(x.status)}</td><td class="amount">${money(x.amount)}</td></tr>`)}</tbody>
        </table>
      </div>
      <div class="panel">
        <div class="panel-head"><h2>Bank accounts</h2></div>
        <div class="list">
          ${data.fundingSources.map((f) => html`
            <div class="row"><div><div class="merchant">${logo(f.bank)}<span>${f.bank}</span></div><div class="muted small" style="margin-left:40px">${f.account}${f.primary ? " · primary" : ""}</div></div>${chip(f.status)}</div>`)}
        </div>
      </div>
    </div>`,

  "/receipts": () => html`
    ${pageHead("Receipts", "Drop receipts here; Quilby matches them to transactions.")}
    <div class="dropzone">Drag receipts here, or <a href="#" data-demo="Upload">choose files</a></div>
    <div class="grid receipts">
      ${data.receipts.map((r) => html`
        <div class="receipt">
          <div class="paper"></div>
          <div class="row"><strong>${r.merchant}</strong></div>
          <div class="row"><span class="muted small">${r.date}</span><span class="num">${money(r.amount)}</span></div>
          <div>${chip(r.matched ? "Matched" : "Unmatched")}</div>
        </div>`)}
    </div>`,

  "/support": () => html`
    ${pageHead("Support", "Answers, and people when you need them.")}
    <div class="grid two">
      <div class="panel">
        <div class="panel-head"><h2>Popular articles</h2></div>
        <div class="list">${data.articles.map((a) => html`<div class="row"><a href="#" data-demo="${a.title}">${a.title}</a><span class="muted small">${a.topic}</span></div>`)}</div>
      </div>
      <div class="panel">
        <div class="panel-head"><h2>Contact us</h2><span class="small"><span class="status-dot"></span>All systems normal</span></div>
        <form class="form" data-demo-form="Message sent">
          <label class="wide">Subject<input required placeholder="What do you need help with?"></label>
          <label class="wide">Message<textarea rows="5" required></textarea></label>
          <div class="wide"><button class="button" type="submit">Send message</button></div>
        </form>
      </div>
    </div>`,

  "/settings/profile": () => html`
    ${pageHead("Profile", "Your details and how Quilby reaches you.")}
    <div class="grid two">
      <div class="panel">
        <div class="panel-head"><h2>Personal details</h2></div>
        <form class="form" data-demo-form="Profile saved">
          <label>Full name<input value="${data.company.user}"></label>
          <label>Email<input type="email" value="${data.company.email}"></label>
          <label>Phone<input value="+1 415 555 0142"></label>
          <label>Time zone<select><option>Pacific Time (US)</option><option>Eastern Time (US)</option><option>UTC</option></select></label>
          <label class="wide switch">Email me a weekly summary<input type="checkbox" checked></label>
          <label class="wide switch">Notify me about declined payments<input type="checkbox" checked></label>
          <div class="wide"><button class="button" type="submit">Save changes</button></div>
        </form>
      </div>
      ${desktopPanel()}
    </div>`,
};

function expenseRows(filter) {
  return data.expenses
    .filter((e) => filter === "All" || e.status === filter)
    .map((e) => html`<tr><td><strong>${e.title}</strong></td><td class="muted">${e.owner}</td><td class="muted">${e.date}</td><td>${chip(e.status)}</td><td class="amount">${money(e.amount)}</td></tr>`);
}

// ---------------------------------------------------------------- routing

function currentPath() {
  const path = location.pathname.replace(/\/+$/, "") || "/";
  return pages[path] ? path : "/";
}

function render() {
  const path = currentPath();
  const view = $("#view");
  view.innerHTML = pages[path]().text;
  decorateIcons(view);
  document.querySelectorAll(".nav a").forEach((a) => {
    const target = new URL(a.href).pathname;
    a.classList.toggle("active", target === path || (target === "/settings/profile" && path.startsWith("/settings")));
  });
  const section = path === "/" ? "Dashboard" : $(`.nav a[href="${path}"]`)?.textContent.trim() ?? "";
  document.title = section ? `${section} · Quilby` : "Quilby";
}

function navigate(path) {
  if (path !== location.pathname) history.pushState(null, "", path);
  render();
  window.scrollTo(0, 0);
}

document.addEventListener("click", (event) => {
  const link = event.target.closest("a[data-route]");
  if (link && !event.metaKey && !event.ctrlKey && !event.shiftKey && event.button === 0) {
    event.preventDefault();
    navigate(new URL(link.href).pathname);
    return;
  }
  const demo = event.target.closest("[data-demo]");
  if (demo) {
    event.preventDefault();
    toast(`${demo.dataset.demo}: not available in the demo`);
    return;
  }
  const tab = event.target.closest("[data-filter] button");
  if (tab) {
    tab.parentElement.querySelectorAll("button").forEach((b) => b.classList.toggle("active", b === tab));
    $("#expense-rows").innerHTML = expenseRows(tab.dataset.value).map((row) => row.text).join("");
    return;
  }
  if (event.target.closest("[data-action=open-events]")) openEvents();
});

document.addEventListener("submit", (event) => {
  const form = event.target.closest("[data-demo-form]");
  if (!form) return;
  event.preventDefault();
  toast(form.dataset.demoForm);
});

document.addEventListener("input", (event) => {
  if (event.target.id !== "transaction-filter") return;
  const query = event.target.value.trim().toLowerCase();
  const rows = data.transactions.filter((t) => `${t.merchant} ${t.category}`.toLowerCase().includes(query));
  $("#transaction-table").innerHTML = transactionTable(rows).text;
});

window.addEventListener("popstate", render);

// ---------------------------------------------------------------- search

const searchIndex = [
  ...Object.keys(pages).map((path) => ({
    kind: "Page",
    title: path === "/" ? "Dashboard" : $(`.nav a[href="${path}"]`)?.textContent.trim() ?? path,
    path,
  })),
  ...data.cards.map((c) => ({ kind: "Card", title: `${c.name} •• ${c.last4}`, detail: c.holder, path: "/cards" })),
  ...data.transactions.map((t) => ({ kind: "Transaction", title: t.merchant, detail: money(t.amount, { sign: true }), path: "/transactions" })),
  ...data.expenses.map((e) => ({ kind: "Expense", title: e.title, detail: e.owner, path: "/expenses" })),
  ...data.articles.map((a) => ({ kind: "Help", title: a.title, detail: a.topic, path: "/support" })),
];

let results = [];
let selected = 0;

function searchOpen() {
  return !$("#search").hidden;
}

function openSearch() {
  const dialog = $("#search");
  if (dialog.hidden) {
    dialog.hidden = false;
    $("#search-input").value = "";
    updateResults();
  }
  $("#search-input").focus();
}

function closeSearch() {
  $("#search").hidden = true;
}

function updateResults() {
  const query = $("#search-input").value.trim().toLowerCase();
  results = (query
    ? searchIndex.filter((item) => `${item.title} ${item.detail ?? ""} ${item.kind}`.toLowerCase().includes(query))
    : searchIndex.filter((item) => item.kind === "Page")).slice(0, 8);
  selected = 0;
  drawResults();
}

function drawResults() {
  const list = $("#search-results");
  if (!results.length) {
    list.innerHTML = '<li class="none">No results</li>';
    return;
  }
  list.innerHTML = results.map((item, i) => html`
    <li role="option" aria-selected="${i === selected}" data-index="${i}">
      <span><strong>${item.title}</strong>${item.detail ? html` <span class="muted">· ${item.detail}</span>` : ""}</span>
      <span class="kind">${item.kind}</span>
    </li>`.text).join("");
}

function choose(index) {
  const item = results[index];
  if (!item) return;
  closeSearch();
  navigate(item.path);
}

// Cmd-K or Ctrl-K, from the keyboard or from the desktop app's menu (which
// dispatches a synthetic keydown of Cmd-K on the document).
document.addEventListener("keydown", (event) => {
  if (event.key && event.key.toLowerCase() === "k" && (event.metaKey || event.ctrlKey) && !event.altKey) {
    event.preventDefault();
    openSearch();
    return;
  }
  if (!searchOpen()) return;
  if (event.key === "Escape") {
    event.preventDefault();
    closeSearch();
  } else if (event.key === "ArrowDown" || event.key === "ArrowUp") {
    event.preventDefault();
    if (results.length) {
      selected = (selected + (event.key === "ArrowDown" ? 1 : results.length - 1)) % results.length;
      drawResults();
    }
  } else if (event.key === "Enter") {
    event.preventDefault();
    choose(selected);
  }
});

$("#search-input").addEventListener("input", updateResults);
$("#search-results").addEventListener("click", (event) => {
  const item = event.target.closest("li[data-index]");
  if (item) choose(Number(item.dataset.index));
});
$("#search").addEventListener("mousedown", (event) => {
  if (event.target === event.currentTarget) closeSearch();
});
$("#open-search").addEventListener("click", openSearch);
if (/Mac|iPhone|iPad/.test(navigator.platform)) $("#search-shortcut").textContent = "⌘K";

// ---------------------------------------------------------------- push events

// The log survives full page loads (the app's menu navigates with them) for
// the life of the tab.
function loadEvents() {
  try {
    return JSON.parse(sessionStorage.getItem(STORE_KEY) ?? "[]");
  } catch {
    return [];
  }
}

function saveEvents(events) {
  sessionStorage.setItem(STORE_KEY, JSON.stringify(events.slice(0, MAX_EVENTS)));
}

function record(name, payload) {
  const events = loadEvents();
  events.unshift({ name, payload, at: new Date().toISOString() });
  saveEvents(events);
  drawEvents();
  const panel = $("#desktop-panel");
  if (panel) panel.outerHTML = desktopPanel().text;
  // Failures are only listed: the page asks for a registration at every load.
  if (name === "apns-token") toast("Device registered for notifications");
  if (name === "apns-notification-opened") toast("Notification opened");
}

function describe(name) {
  return {
    "apns-token": ["Device token", "green"],
    "apns-registration-error": ["Registration error", "red"],
    "apns-notification-opened": ["Notification opened", "blue"],
  }[name] ?? [name, "blue"];
}

function drawEvents() {
  const events = loadEvents();
  const badge = $("#events-badge");
  badge.hidden = events.length === 0;
  badge.textContent = events.length > 99 ? "99+" : String(events.length);
  const list = $("#event-list");
  if (!events.length) {
    list.innerHTML = '<li class="empty">No events yet</li>';
    return;
  }
  list.innerHTML = events.map((e) => {
    const [label, colour] = describe(e.name);
    const time = new Date(e.at).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit", second: "2-digit" });
    const payload = typeof e.payload === "string" ? e.payload : JSON.stringify(e.payload, null, 2);
    return html`
      <li data-event="${e.name}">
        <div class="row"><span class="chip ${colour}">${label}</span><span class="muted small num">${time}</span></div>
        <div class="muted small" style="margin-top:6px"><code>${e.name}</code></div>
        <pre class="payload">${payload}</pre>
      </li>`.text;
  }).join("");
}

function openEvents() {
  $("#events-drawer").hidden = false;
}

$("#open-events").addEventListener("click", () => {
  const drawer = $("#events-drawer");
  drawer.hidden = !drawer.hidden;
});
$("#close-events").addEventListener("click", () => { $("#events-drawer").hidden = true; });
$("#clear-events").addEventListener("click", () => {
  saveEvents([]);
  drawEvents();
  const panel = $("#desktop-panel");
  if (panel) panel.outerHTML = desktopPanel().text;
});

// ---------------------------------------------------------------- row menu

// In the desktop app a right-click on a transaction row opens a native menu.
// The menu and its receipt icon are made once per page; the app releases
// them when the page goes away.
let rowMenu = null;
let menuTransaction = null;

async function makeRowMenu() {
  // The icon is drawn here and handed to the app as PNG bytes.
  const canvas = document.createElement("canvas");
  canvas.width = canvas.height = 16;
  const ctx = canvas.getContext("2d");
  ctx.fillStyle = "#ffffff";
  ctx.strokeStyle = "#4b5563";
  ctx.fillRect(3.5, 1.5, 9, 13);
  ctx.strokeRect(3.5, 1.5, 9, 13);
  ctx.fillStyle = "#4b5563";
  for (const y of [5, 8, 11]) ctx.fillRect(5, y, y === 11 ? 4 : 6, 1);
  const receipt = await invoke("image.from_bytes", { bytes: canvas.toDataURL("image/png") });
  const copy = await invoke("menu.new", { kind: "item", id: "copy-amount", text: "Copy amount" });
  const open = await invoke("menu.new", { kind: "item", id: "open-receipt", text: "Open receipt", icon: receipt });
  return invoke("menu.new", { items: [copy, open] });
}

document.addEventListener("contextmenu", async (event) => {
  const row = event.target.closest("tr[data-transaction]");
  if (!row || !inDesktopApp()) return;
  event.preventDefault();
  menuTransaction = data.transactions.find((t) => t.id === row.dataset.transaction) ?? null;
  try {
    rowMenu ??= makeRowMenu();
    await invoke("menu.popup", { rid: await rowMenu, x: event.clientX, y: event.clientY });
  } catch (error) {
    rowMenu = null;
    toast(String(error));
  }
});

async function onMenuChosen({ id }) {
  if (id.startsWith("tray:")) {
    navigate(id.slice(5));
    return;
  }
  const t = menuTransaction;
  if (!t) return;
  if (id === "copy-amount") {
    const amount = money(t.amount);
    try {
      await navigator.clipboard.writeText(amount);
      toast(`Copied ${amount}`);
    } catch {
      toast(`Amount: ${amount}`);
    }
  } else if (id === "open-receipt") {
    navigate("/receipts");
    toast(`Receipt for ${t.merchant}, ${t.date}`);
  }
}

// A tray icon with a small menu, where the desktop has a system tray.
async function addTrayIcon() {
  const canvas = document.createElement("canvas");
  canvas.width = canvas.height = 22;
  const ctx = canvas.getContext("2d");
  ctx.fillStyle = "#4f46e5";
  ctx.beginPath();
  ctx.arc(11, 11, 10, 0, 2 * Math.PI);
  ctx.fill();
  ctx.fillStyle = "#ffffff";
  ctx.font = "bold 13px sans-serif";
  ctx.textAlign = "center";
  ctx.fillText("Q", 11, 16);
  const icon = await invoke("image.from_bytes", { bytes: canvas.toDataURL("image/png") });
  const items = [];
  for (const [id, text] of [["tray:/", "Dashboard"], ["tray:/transactions", "Transactions"], ["tray:/receipts", "Receipts"]]) {
    items.push(await invoke("menu.new", { kind: "item", id, text }));
  }
  const menu = await invoke("menu.new", { items });
  await invoke("tray.new", { id: "quilby-demo", icon, menu, title: "Quilby", tooltip: data.company.name });
}

async function register() {
  try {
    await invoke("register_for_remote_notifications");
  } catch (error) {
    toast(String(error));
  }
}
$("#register-push").addEventListener("click", register);

async function connect() {
  const status = $("#shell-status");
  if (!inDesktopApp()) {
    status.textContent = "Browser";
    status.title = "Not running in the Quilby Portal app";
    $("#register-push").disabled = true;
    $("#events-note").textContent = "Open this page in the Quilby Portal app to receive its push events.";
    return;
  }
  status.textContent = "Desktop app";
  status.classList.add("connected");
  status.title = "Connected to the Quilby Portal app";
  try {
    await Promise.all(PUSH_EVENTS.map((name) => listen(name, (payload) => record(name, payload))));
    await listen("menu-item-chosen", onMenuChosen);
    // Without a system tray (no panel that shows one) the page goes without.
    addTrayIcon().catch(() => {});
  } catch (error) {
    $("#events-note").textContent = `Cannot listen to the app's events: ${error}`;
    return;
  }
  $("#events-note").textContent = "Listening for apns-token, apns-registration-error and apns-notification-opened.";
  // Subscribed first, then ask again: the app replays a device token it
  // already has, which this page may have missed while it was loading.
  register();
}

// ---------------------------------------------------------------- start

decorateIcons();
render();
drawEvents();
connect();
