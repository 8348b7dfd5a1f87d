// The inspector page: a live, paged view of what nuvari-service recorded.
// Every recorded value reaches the page as text (textContent, never markup).
// The request list is virtual: only the rows in sight exist in the page, and
// they are fetched a page at a time, so 100,000 requests scroll as lightly
// as ten. The page asks api/status every second and fetches what changed.
"use strict";

(() => {
  const ROW_HEIGHT = 28;
  const PAGE = 200;
  const POLL_MS = 1000;

  // ---------------------------------------------------------------------
  // Small helpers
  // ---------------------------------------------------------------------

  // el("td", {className: "x"}, "text", child...): strings become text nodes.
  function el(tag, props, ...children) {
    const node = document.createElement(tag);
    if (props) {
      for (const [key, value] of Object.entries(props)) {
        if (key === "dataset") Object.assign(node.dataset, value);
        else if (key.startsWith("on")) node.addEventListener(key.slice(2), value);
        else node[key] = value;
      }
    }
    for (const child of children) {
      if (child === null || child === undefined || child === false) continue;
      node.append(child instanceof Node ? child : document.createTextNode(String(child)));
    }
    return node;
  }

  function text(value) {
    if (value === null || value === undefined) return "";
    return typeof value === "string" ? value : JSON.stringify(value);
  }

  function pretty(value) {
    return el("pre", null, typeof value === "string" ? value : JSON.stringify(value, null, 2));
  }

  function clock(seconds) {
    if (!seconds) return "";
    const d = new Date(seconds * 1000);
    const two = (n) => String(n).padStart(2, "0");
    return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}.${String(d.getMilliseconds()).padStart(3, "0")}`;
  }

  function short(id) {
    return id && id.length > 10 ? id.slice(0, 8) + "…" : id || "";
  }

  function badge(verdict) {
    return el("span", { className: "badge " + (verdict === "accepted" ? "accepted" : "rejected") }, verdict);
  }

  async function getJson(path, params) {
    const query = params ? "?" + new URLSearchParams(params).toString() : "";
    const response = await fetch(path + query, { cache: "no-store" });
    if (!response.ok) {
      const error = new Error(`${path}: HTTP ${response.status}`);
      error.status = response.status;
      throw error;
    }
    return response.json();
  }

  function kvList(pairs) {
    const dl = el("dl", { className: "kv" });
    for (const [key, value] of pairs) {
      if (value === undefined || value === null || value === "") continue;
      dl.append(el("dt", null, key), el("dd", null, text(value)));
    }
    return dl;
  }

  function paramTable(object) {
    const keys = Object.keys(object || {}).sort();
    if (!keys.length) return el("p", { className: "hint" }, "none");
    const table = el("table", { className: "grid" }, el("tr", null, el("th", null, "name"), el("th", null, "value")));
    for (const key of keys) table.append(el("tr", null, el("td", null, key), el("td", null, text(object[key]))));
    return table;
  }

  // ---------------------------------------------------------------------
  // State
  // ---------------------------------------------------------------------

  const state = {
    filter: { endpoint: "", verdict: "", prefix: "", name: "", install: "" },
    generation: null,
    firstId: null,
    total: 0,
    pages: new Map(), // page number -> rows, or "loading"
    selectedId: null,
    selectedInstall: null,
    view: "requests",
    follow: true,
  };

  const $ = (id) => document.getElementById(id);
  const viewport = $("viewport");
  const spacer = $("spacer");

  function filterParams() {
    const params = {};
    for (const [key, value] of Object.entries(state.filter)) if (value) params[key] = value;
    return params;
  }

  // ---------------------------------------------------------------------
  // Requests list
  // ---------------------------------------------------------------------

  function clearPages() {
    state.pages = new Map();
  }

  async function loadPage(page) {
    if (state.pages.has(page)) return;
    state.pages.set(page, "loading");
    const filterKey = JSON.stringify(state.filter);
    try {
      const data = await getJson("api/requests", { ...filterParams(), offset: page * PAGE, limit: PAGE });
      if (filterKey !== JSON.stringify(state.filter)) return; // the filter changed meanwhile
      if (state.generation !== null && data.generation !== state.generation) {
        clearPages();
        return;
      }
      state.pages.set(page, data.rows);
      render();
    } catch (error) {
      state.pages.delete(page);
    }
  }

  function rowAt(index) {
    const rows = state.pages.get(Math.floor(index / PAGE));
    return Array.isArray(rows) ? rows[index % PAGE] : undefined;
  }

  function whatOf(row) {
    if (row.verdict !== "accepted" && row.reason) return el("span", { className: "reason" }, row.reason);
    if (row.endpoint === "event") {
      if (row.names.length === 1 && row.members === 1) return row.names[0];
      const extra = row.members > row.names.length ? ` (+${row.members - row.names.length})` : "";
      return `batch of ${row.members}: ${row.names.join(", ")}${extra}`;
    }
    if (!row.endpoint) return row.path || "";
    return row.note || "";
  }

  function rowElement(index, row) {
    const node = el("div", { className: "row", dataset: { index: String(index) } });
    node.style.top = index * ROW_HEIGHT + "px";
    if (!row) {
      node.classList.add("loading");
      node.append(el("span", { className: "c-id" }, "…"));
      return node;
    }
    node.dataset.id = String(row.id);
    if (row.id === state.selectedId) node.classList.add("selected");
    const answer = `${row.http_status}${row.action && row.action !== "answer" ? " " + row.action : ""}${row.scripted ? " ✎" : ""}`;
    node.append(
      el("span", { className: "c-id" }, row.id),
      el("span", { className: "c-time" }, clock(row.time)),
      el("span", { className: "c-ep" }, el("span", { className: "prefix" }, row.prefix ? row.prefix + "/" : ""), row.endpoint || row.method),
      el("span", { className: "c-verdict" }, badge(row.verdict)),
      el("span", { className: "c-what", title: text(row.reason || row.names.join(", ")) }, whatOf(row)),
      el("span", { className: "c-install", title: row.install_id }, short(row.install_id)),
      el("span", { className: "c-index" }, row.event_index),
      el("span", { className: "c-answer" }, answer),
    );
    return node;
  }

  let renderQueued = false;
  function render() {
    if (renderQueued) return;
    renderQueued = true;
    requestAnimationFrame(() => {
      renderQueued = false;
      renderNow();
    });
  }

  function renderNow() {
    spacer.style.height = state.total * ROW_HEIGHT + "px";
    $("list-empty").hidden = state.total > 0;
    const first = Math.max(0, Math.floor(viewport.scrollTop / ROW_HEIGHT) - 10);
    const last = Math.min(state.total, first + Math.ceil(viewport.clientHeight / ROW_HEIGHT) + 20);
    for (let page = Math.floor(first / PAGE); page <= Math.floor(Math.max(first, last - 1) / PAGE); ++page) {
      if (page * PAGE < state.total) loadPage(page);
    }
    const rows = [];
    for (let i = first; i < last; ++i) rows.push(rowElement(i, rowAt(i)));
    spacer.replaceChildren(...rows);
  }

  function atBottom() {
    return viewport.scrollTop + viewport.clientHeight >= viewport.scrollHeight - ROW_HEIGHT * 2;
  }

  // ---------------------------------------------------------------------
  // Live updates
  // ---------------------------------------------------------------------

  async function poll() {
    try {
      const status = await getJson("api/status", filterParams());
      $("live").classList.remove("stale");
      showCounters(status);
      const reset = state.generation !== null && status.generation !== state.generation;
      const trimmed = state.firstId !== null && status.first_id !== state.firstId;
      state.generation = status.generation;
      state.firstId = status.first_id;
      if (reset || trimmed) {
        clearPages();
        if (reset) {
          state.selectedId = null;
          $("detail").replaceChildren(el("p", { className: "hint" }, "The service's records were reset."));
        }
      }
      if (status.total !== state.total || reset || trimmed) {
        const stick = state.follow && (atBottom() || state.total === 0);
        // The last page may have grown.
        state.pages.delete(Math.floor(Math.max(0, state.total - 1) / PAGE));
        state.pages.delete(Math.floor(state.total / PAGE));
        state.total = status.total;
        spacer.style.height = state.total * ROW_HEIGHT + "px";
        if (stick) viewport.scrollTop = viewport.scrollHeight;
        render();
      }
      $("shown").textContent = `${status.total.toLocaleString()} shown of ${status.all.toLocaleString()}`;
      if (state.view === "sessions") await refreshSessions();
    } catch (error) {
      $("live").classList.add("stale");
    }
    setTimeout(poll, POLL_MS);
  }

  function showCounters(status) {
    const c = status.counters || {};
    $("counters").replaceChildren(
      el("span", null, el("b", null, (c.total || 0).toLocaleString()), " requests"),
      el("span", null, el("b", null, (c.accepted || 0).toLocaleString()), " accepted"),
      el("span", { className: c.rejected ? "bad" : "" }, el("b", null, (c.rejected || 0).toLocaleString()), " rejected"),
      el("span", null, el("b", null, (c.events || 0).toLocaleString()), " events"),
      el("span", null, el("b", null, (status.installs || 0).toLocaleString()), " installs"),
    );
  }

  // ---------------------------------------------------------------------
  // Request detail
  // ---------------------------------------------------------------------

  async function select(id) {
    state.selectedId = id;
    render();
    const detail = $("detail");
    try {
      const r = await getJson("api/request", { id });
      if (state.selectedId !== id) return;
      detail.replaceChildren(...requestDetail(r));
    } catch (error) {
      if (state.selectedId !== id) return;
      detail.replaceChildren(el("p", { className: "hint" }, error.status === 404 ? `Request #${id} is no longer kept.` : String(error)));
    }
  }

  function requestDetail(r) {
    const out = [];
    out.push(el("h2", null, `#${r.id} ${r.method} ${r.path}`, badge(r.verdict)));
    if (r.verdict !== "accepted") out.push(el("p", { className: "reason" }, "Refused: " + r.reason));
    out.push(kvList([
      ["time", new Date(r.time * 1000).toISOString()],
      ["endpoint", r.endpoint || "(none)"],
      ["prefix", r.prefix],
      ["account", r.account],
      ["install id", r.install_id],
      ["event index", r.event_index],
      ["from", r.remote],
      ["body size", r.body_size + " bytes"],
    ]));
    const decoded = r.decoded || {};
    if (decoded.e !== undefined) out.push(el("h3", null, "Event arguments"), pretty(decoded.e));
    if (decoded.batch) out.push(...batchDetail(decoded.batch));
    const a = r.answer || {};
    out.push(el("h3", null, "Answer sent"));
    out.push(kvList([
      ["HTTP status", a.http_status],
      ["action", a.action],
      ["format", a.format],
      ["gzip", a.gzip ? "yes" : "no"],
      ["scripted", a.scripted ? "yes" : "no"],
      ["delay", a.delay_ms ? a.delay_ms + " ms" : ""],
    ]));
    out.push(pretty(a.fields === undefined ? {} : a.fields));
    out.push(el("h3", null, "Query parameters (decoded, without the signature)"), paramTable(r.query));
    out.push(el("h3", null, "Body parameters (decoded payload)"), paramTable(r.body_params));
    for (const [key, value] of Object.entries(decoded)) {
      if (key === "e" || key === "batch") continue;
      out.push(el("h3", null, "Decoded " + key), pretty(value));
    }
    out.push(el("details", null, el("summary", null, "Raw query"), el("pre", null, r.raw_query || "")));
    out.push(el("details", null, el("summary", null, "Raw body (first 64 KiB)"), el("pre", null, r.raw_body || "")));
    return out;
  }

  function batchDetail(batch) {
    const entries = batch.entries || [];
    const table = el("table", { className: "grid batch" },
      el("tr", null, ...["#", "name", "session", "t", "lag", "arguments"].map((h) => el("th", null, h))));
    entries.forEach((entry, i) => {
      table.append(el("tr", null,
        el("td", null, i),
        el("td", { className: "member-name" }, text(entry.n)),
        el("td", { title: text(entry.s) }, short(text(entry.s))),
        el("td", null, text(entry.t)),
        el("td", null, text(entry.lag)),
        el("td", null, text(entry.e))));
    });
    return [el("h3", null, `Batch members (${entries.length}, ${batch.form || "?"} form)`), table];
  }

  // ---------------------------------------------------------------------
  // Sessions view
  // ---------------------------------------------------------------------

  async function refreshSessions() {
    const data = await getJson("api/installs");
    const table = el("table", { className: "grid" }, el("tr", null,
      ...["install", "account", "requests", "events", "sessions", "indexes", "duplicates", "gaps", "last seen"].map((h) => el("th", null, h))));
    for (const i of data.installs) {
      const row = el("tr", { className: "clickable", onclick: () => selectInstall(i.install_id) },
        el("td", { title: i.install_id }, short(i.install_id)),
        el("td", null, i.account),
        el("td", null, i.requests),
        el("td", null, i.events),
        el("td", null, i.sessions),
        el("td", null, i.distinct),
        el("td", null, i.duplicates ? el("span", { className: "badge warn" }, i.duplicates) : "0"),
        el("td", null, i.gaps ? el("span", { className: "badge warn" }, i.gaps) : "0"),
        el("td", null, clock(i.last_time)));
      if (i.install_id === state.selectedInstall) row.classList.add("selected");
      table.append(row);
    }
    $("installs").replaceChildren(data.installs.length ? table : el("p", { className: "empty" }, "No accepted start or event request yet."));
    if (state.selectedInstall) await showInstall(state.selectedInstall);
  }

  async function selectInstall(id) {
    state.selectedInstall = id;
    state.sessionPage = null;
    await refreshSessions();
  }

  function rangeText(range) {
    return range[0] === range[1] ? String(range[0]) : `${range[0]}–${range[1]}`;
  }

  async function showInstall(id) {
    const box = $("install-detail");
    const params = { id };
    const paged = state.sessionPage && state.sessionPage.install === id ? state.sessionPage : null;
    if (paged) Object.assign(params, { session: paged.session, offset: paged.offset });
    let data;
    try {
      data = await getJson("api/install", params);
    } catch (error) {
      box.replaceChildren(el("p", { className: "hint" }, "This install is no longer kept."));
      return;
    }
    if (state.selectedInstall !== id) return;
    const idx = data.indexes;
    const listed = (items, count, show) => (items.length ? items.map(show).join(", ") + (count > items.length ? ` … (${count} in all)` : "") : "none");
    const out = [el("h2", null, "Install " + data.install_id)];
    out.push(kvList([
      ["account", data.account],
      ["requests", data.requests],
      ["events", data.events],
      ["sessions", data.sessions.length],
      ["event indexes", idx.distinct ? `${idx.distinct} distinct, ${idx.min}–${idx.max}` : "none"],
      ["duplicates", listed(idx.duplicates, idx.duplicate_count, (d) => `${d.index} (×${d.arrivals})`)],
      ["gaps", listed(idx.gaps, idx.gap_count, rangeText)],
    ]));
    const pageTo = (session, offset) => {
      state.sessionPage = { install: id, session, offset: Math.max(0, offset) };
      showInstall(id);
    };
    for (const session of [...data.sessions].reverse()) {
      const head = el("h4", null, session.session ? "Session " : "Requests outside any session",
        session.session ? el("code", null, session.session) : null,
        session.starts ? el("span", { className: "badge accepted" }, session.starts > 1 ? `started ×${session.starts}` : "started")
                       : session.session ? el("span", { className: "badge muted" }, "no start request") : null,
        el("span", null, `${session.events} event${session.events === 1 ? "" : "s"}`));
      const box2 = el("div", { className: "session" }, head);
      if (!session.arrivals) {
        box2.append(el("button", { type: "button", onclick: () => pageTo(session.session, 0) }, `show its ${session.arrival_count} arrivals`));
        out.push(box2);
        continue;
      }
      const table = el("table", { className: "grid" }, el("tr", null,
        ...["index", "seq", "kind", "name", "t", "request", ""].map((h) => el("th", null, h))));
      for (const a of session.arrivals) {
        if (a.gap_before) {
          const runs = a.gap_before.map(rangeText).join(", ");
          table.append(el("tr", { className: "gap" }, el("td", { colSpan: 7 }, `missing event index ${runs}`)));
        }
        const link = el("a", { className: "req", onclick: () => openRequest(a.request_id) }, "#" + a.request_id);
        const flags = [];
        if (a.duplicate) flags.push(el("span", { className: "badge warn" }, `index arrived ×${a.duplicate}`));
        table.append(el("tr", { className: a.duplicate ? "dup" : "" },
          el("td", null, a.event_index),
          el("td", null, a.seq || ""),
          el("td", null, a.kind + (a.batch_position >= 0 ? ` (batch #${a.batch_position})` : "")),
          el("td", { className: "arrival-name" }, a.name),
          el("td", null, a.t === undefined ? "" : a.t),
          el("td", null, link),
          el("td", null, ...flags)));
      }
      box2.append(table);
      const first = session.offset, last = session.offset + session.arrivals.length;
      if (first > 0 || last < session.arrival_count) {
        box2.append(el("p", { className: "pager" }, `${first + 1}–${last} of ${session.arrival_count} `,
          first > 0 ? el("button", { type: "button", onclick: () => pageTo(session.session, first - data.limit) }, "previous") : null,
          last < session.arrival_count ? el("button", { type: "button", onclick: () => pageTo(session.session, last) }, "next") : null));
      }
      out.push(box2);
    }
    box.replaceChildren(...out);
  }

  function openRequest(id) {
    showView("requests");
    select(id);
  }

  // ---------------------------------------------------------------------
  // Wiring
  // ---------------------------------------------------------------------

  function showView(view) {
    state.view = view;
    $("view-requests").hidden = view !== "requests";
    $("view-sessions").hidden = view !== "sessions";
    $("tab-requests").setAttribute("aria-selected", String(view === "requests"));
    $("tab-sessions").setAttribute("aria-selected", String(view === "sessions"));
    if (view === "sessions") refreshSessions().catch(() => {});
    else render();
  }

  function applyFilter() {
    const form = $("filters");
    const next = {};
    for (const key of Object.keys(state.filter)) next[key] = form.elements[key].value.trim();
    if (JSON.stringify(next) === JSON.stringify(state.filter)) return;
    state.filter = next;
    const query = new URLSearchParams(filterParams()).toString();
    $("download-shown").href = "api/export" + (query ? "?" + query : "");
    clearPages();
    state.total = 0;
    viewport.scrollTop = 0;
    render();
    clearTimeout(applyFilter.pollSoon);
    applyFilter.pollSoon = setTimeout(() => pollOnce(), 0);
  }

  // One status look outside the regular rhythm (after a filter change).
  async function pollOnce() {
    try {
      const status = await getJson("api/status", filterParams());
      state.generation = status.generation;
      state.firstId = status.first_id;
      state.total = status.total;
      $("shown").textContent = `${status.total.toLocaleString()} shown of ${status.all.toLocaleString()}`;
      if (state.follow) {
        spacer.style.height = state.total * ROW_HEIGHT + "px";
        viewport.scrollTop = viewport.scrollHeight;
      }
      render();
    } catch (error) {
      $("live").classList.add("stale");
    }
  }

  function moveSelection(step) {
    const current = [...spacer.children].find((n) => n.dataset.id === String(state.selectedId));
    let index = current ? Number(current.dataset.index) + step : Math.floor(viewport.scrollTop / ROW_HEIGHT);
    index = Math.max(0, Math.min(state.total - 1, index));
    const row = rowAt(index);
    if (!row) return;
    const top = index * ROW_HEIGHT;
    if (top < viewport.scrollTop) viewport.scrollTop = top;
    else if (top + ROW_HEIGHT > viewport.scrollTop + viewport.clientHeight) viewport.scrollTop = top + ROW_HEIGHT - viewport.clientHeight;
    select(row.id);
  }

  function start() {
    $("tab-requests").addEventListener("click", () => showView("requests"));
    $("tab-sessions").addEventListener("click", () => showView("sessions"));
    const form = $("filters");
    form.addEventListener("input", () => {
      clearTimeout(start.typing);
      start.typing = setTimeout(applyFilter, 200);
    });
    form.addEventListener("change", applyFilter);
    form.addEventListener("reset", () => setTimeout(applyFilter, 0));
    form.addEventListener("submit", (e) => { e.preventDefault(); applyFilter(); });
    $("follow").addEventListener("change", (e) => { state.follow = e.target.checked; });
    viewport.addEventListener("scroll", render, { passive: true });
    window.addEventListener("resize", render);
    spacer.addEventListener("click", (e) => {
      const row = e.target.closest(".row");
      if (row && row.dataset.id) select(Number(row.dataset.id));
    });
    $("list").addEventListener("keydown", (e) => {
      if (e.key === "ArrowDown" || e.key === "j") { moveSelection(1); e.preventDefault(); }
      if (e.key === "ArrowUp" || e.key === "k") { moveSelection(-1); e.preventDefault(); }
    });
    poll();
  }

  start();
})();
