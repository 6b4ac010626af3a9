// The web page in a real browser (headless Chromium through playwright-core)
// against the real program, whose slots hold recordings of the current week.
//   node calendar_browser.js <rudazodudad> <artifact folder>
"use strict";

const assert = require("node:assert/strict");
const { spawn, execFileSync } = require("node:child_process");
const crypto = require("node:crypto");
const fs = require("node:fs");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");
const { chromium } = require("playwright-core");

const [program, artifacts] = process.argv.slice(2);
fs.mkdirSync(artifacts, { recursive: true });
const work = fs.mkdtempSync(path.join(os.tmpdir(), "rudaz-browser-"));
const HOUR_HEIGHT = 40; // two timeslots of 20 px an hour

function pad(n) { return String(n).padStart(2, "0"); }
function stamp(d) {
    return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}:00`;
}

function freePort() {
    return new Promise((resolve, reject) => {
        const s = net.createServer();
        s.on("error", reject);
        s.listen(0, "127.0.0.1", () => {
            const { port } = s.address();
            s.close(() => resolve(port));
        });
    });
}

// Monday 00:00 of this week, local time.
function weekStart() {
    const now = new Date();
    const d = new Date(now.getFullYear(), now.getMonth(), now.getDate());
    d.setDate(d.getDate() - ((d.getDay() + 6) % 7));
    return d;
}

// Rows in a slot's catalogue (and the files they name): [dayOfWeek 0..6, hour, minute, seconds].
function makeSlot(index, rows) {
    const folder = path.join(work, `slot${index}`);
    fs.mkdirSync(folder, { recursive: true });
    const monday = weekStart();
    const made = [];
    let sql = "CREATE TABLE recordings (id INTEGER PRIMARY KEY AUTOINCREMENT, starttime TIMESTAMP NOT NULL, " +
        "duration REAL DEFAULT NULL, filename VARCHAR NOT NULL);\n";
    rows.forEach(([day, hour, minute, seconds], i) => {
        const start = new Date(monday.getFullYear(), monday.getMonth(), monday.getDate() + day, hour, minute);
        const name = `rec-${index}-${i}.mp3`;
        fs.writeFileSync(path.join(folder, name), "audio");
        sql += `INSERT INTO recordings (starttime, duration, filename) VALUES ('${stamp(start)}', ${seconds}, '${name}');\n`;
        made.push({ id: i + 1, day, hour, minute, seconds });
    });
    execFileSync("sqlite3", [path.join(folder, "RudazOdudad.db")], { input: sql });
    return { folder, rows: made };
}

let running = null; // the program, killed if the watchdog fires

async function startProgram(port, web) {
    let ini = `[General]\nSlots=2\n[Webserver]\nEnabled=on\nPort=${port}\n`;
    for (const [k, v] of Object.entries(web)) {
        ini += `${k}=${v}\n`;
    }
    ini += `[Slot0]\nName=Studio A\nFolder=${path.join(work, "slot0")}\n`;
    ini += `[Slot1]\nName=Stream B\nFolder=${path.join(work, "slot1")}\n`;
    fs.writeFileSync(path.join(work, "RudazOdudad.ini"), ini);
    const log = path.join(work, "stderr.log");
    const child = spawn(program, [], {
        // Its own runtime folder: an instance running elsewhere must not make it a second start.
        env: { ...process.env, RUDAZODUDAD_DATA_DIR: work, XDG_RUNTIME_DIR: work, QT_QPA_PLATFORM: "offscreen" },
        stdio: ["ignore", "ignore", fs.openSync(log, "w")],
    });
    running = child;
    for (let i = 0; i < 300; i++) {
        const text = fs.existsSync(log) ? fs.readFileSync(log, "utf8") : "";
        if (text.includes("Web server started")) {
            return child;
        }
        assert.ok(!text.includes("Error starting web server"), text);
        await new Promise((r) => setTimeout(r, 50));
    }
    child.kill("SIGKILL");
    throw new Error("the web server did not start:\n" + fs.readFileSync(log, "utf8"));
}

function stopProgram(child) {
    return new Promise((resolve) => {
        if (child.exitCode !== null) {
            resolve(child.exitCode);
            return;
        }
        child.once("exit", (code) => resolve(code));
        child.kill("SIGTERM");
    });
}

// A 401, or the browser giving up on the credentials it has (none, or refused ones).
async function refusedPage(context, url) {
    try {
        return (await (await context.newPage()).goto(url)).status() === 401;
    } catch (e) {
        return /ERR_INVALID_AUTH_CREDENTIALS/.test(String(e));
    }
}

async function blocks(page) {
    return page.$$eval(".wc-cal-event", (els) => els.map((e) => ({
        id: Number(e.getAttribute("data-event-id")),
        column: [...e.closest(".wc-day-column").classList].find((c) => /^day-\d$/.test(c)),
        top: parseFloat(e.style.top),
        height: parseFloat(e.style.height),
        title: e.querySelector(".wc-title").textContent,
    })));
}

function checkBlocks(found, rows, title) {
    assert.equal(found.length, rows.length, `one block per recording: ${JSON.stringify(found)}`);
    for (const row of rows) {
        const block = found.find((b) => b.id === row.id);
        assert.ok(block, `a block for recording ${row.id}`);
        assert.equal(block.column, `day-${row.day + 1}`, `recording ${row.id} on its day`);
        assert.equal(block.top, Math.round((row.hour + row.minute / 60) * HOUR_HEIGHT), `recording ${row.id} at its time`);
        assert.ok(Math.abs(block.height + 2 - (row.seconds / 3600) * HOUR_HEIGHT) <= 1, `recording ${row.id} as long as it lasts`);
        assert.equal(block.title, title);
    }
}

async function main() {
    const slot0 = makeSlot(0, [[0, 10, 0, 3600], [2, 14, 30, 1800], [4, 8, 0, 7200], [6, 22, 0, 3600]]);
    const slot1 = makeSlot(1, [[1, 16, 0, 3600]]);
    const browser = await chromium.launch({
        executablePath: "/usr/bin/chromium",
        args: ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
               "--disable-dev-shm-usage", "--no-first-run"],
    });
    let child = null;
    try {
        // Open access.
        let port = await freePort();
        child = await startProgram(port, {});
        const base = `http://127.0.0.1:${port}`;
        const context = await browser.newContext({ viewport: { width: 1280, height: 1000 } });
        const requests = [];
        context.on("request", (r) => requests.push(r.url()));
        const page = await context.newPage();
        const errors = [];
        page.on("pageerror", (e) => errors.push(String(e)));
        const response = await page.goto(base + "/");
        assert.equal(response.url(), base + "/index.html", "redirected to the page");
        assert.equal(await page.title(), "Pelorand Rudaz Odudad");

        await page.waitForFunction(() => document.querySelectorAll("#slotselector option").length === 2);
        const options = await page.$$eval("#slotselector option", (os) => os.map((o) => [o.value, o.textContent]));
        assert.deepEqual(options, [["0", "Studio A"], ["1", "Stream B"]]);

        await page.waitForFunction((n) => document.querySelectorAll(".wc-cal-event").length === n, slot0.rows.length);
        checkBlocks(await blocks(page), slot0.rows, "Studio A");
        const monday = weekStart();
        const next = new Date(monday.getFullYear(), monday.getMonth(), monday.getDate() + 7);
        const dateParam = (d) => `${d.getFullYear()}-${d.getMonth() + 1}-${d.getDate()}`;
        const load = requests.find((u) => u.includes("/ws/slot/0/weekcalendarevents"));
        assert.ok(load && load.includes(`start=${dateParam(monday)}`) && load.includes(`end=${dateParam(next)}`) &&
                  /random=\d+/.test(load), `the week's bounds: ${load}`);
        await page.evaluate(() => document.querySelector(".wc-scrollable-grid").scrollTop = 7 * 40);
        await page.screenshot({ path: path.join(artifacts, "calendar.png") });

        // Another slot reloads the week.
        await page.selectOption("#slotselector", "1");
        await page.waitForFunction(() => [...document.querySelectorAll(".wc-cal-event .wc-title")]
            .every((t) => t.textContent === "Stream B") && document.querySelectorAll(".wc-cal-event").length === 1);
        checkBlocks(await blocks(page), slot1.rows, "Stream B");

        // A click opens the download in the "PlayFile" window.
        const popup = context.waitForEvent("request", (r) => r.url().includes("/getfile/"));
        await page.click(".wc-cal-event");
        assert.equal((await popup).url(), `${base}/ws/slot/1/getfile/${slot1.rows[0].id}`);

        // Week navigation keeps the slot.
        const week = page.waitForRequest((r) => r.url().includes("weekcalendarevents") && r.url().includes(`start=${dateParam(next)}`));
        await page.click(".wc-next");
        assert.ok((await week).url().includes("/ws/slot/1/"), "the next week of the same slot");
        await page.waitForFunction(() => document.querySelectorAll(".wc-cal-event").length === 0);
        assert.deepEqual(errors, [], "no script errors");
        await context.close();
        assert.equal(await stopProgram(child), 0);
        child = null;

        // With a user: nothing without the credentials.
        port = await freePort();
        const hash = crypto.createHash("md5").update("DededuvAdiroRovodav" + "s3cret").digest("hex").toUpperCase();
        child = await startProgram(port, { User: "editor", Password: hash });
        const anonymous = await browser.newContext();
        assert.ok(await refusedPage(anonymous, `http://127.0.0.1:${port}/index.html`), "no page without credentials");
        const refused = await anonymous.request.get(`http://127.0.0.1:${port}/ws/slots`);
        assert.equal(refused.status(), 401);
        assert.equal(refused.headers()["www-authenticate"], 'Basic realm="Pelorand Rudaz Odudad"');
        await anonymous.close();

        const wrong = await browser.newContext({ httpCredentials: { username: "Editor", password: "s3cret" } });
        assert.ok(await refusedPage(wrong, `http://127.0.0.1:${port}/index.html`), "a user name in another case is refused");
        await wrong.close();

        const allowed = await browser.newContext({ httpCredentials: { username: "editor", password: "s3cret" } });
        const authed = await allowed.newPage();
        assert.equal((await authed.goto(`http://127.0.0.1:${port}/`)).status(), 200);
        await authed.waitForFunction(() => document.querySelectorAll("#slotselector option").length === 2);
        await authed.waitForFunction((n) => document.querySelectorAll(".wc-cal-event").length === n, slot0.rows.length);
        await allowed.close();

        const inUrl = await browser.newContext();
        const urlPage = await inUrl.newPage();
        assert.equal((await urlPage.goto(`http://editor:s3cret@127.0.0.1:${port}/index.html`)).status(), 200);
        await urlPage.waitForFunction(() => document.querySelectorAll("#slotselector option").length === 2);
        await inUrl.close();
        assert.equal(await stopProgram(child), 0);
        child = null;
    } finally {
        if (child) {
            child.kill("SIGKILL");
        }
        await browser.close();
        fs.rmSync(work, { recursive: true, force: true });
    }
}

const watchdog = setTimeout(() => {
    console.error("the browser test took too long");
    if (running) {
        running.kill("SIGKILL");
    }
    process.exit(2);
}, 240000);
main().then(() => {
    clearTimeout(watchdog);
    console.log("calendar page: all checks passed");
}, (e) => {
    console.error(e);
    process.exit(1);
});
