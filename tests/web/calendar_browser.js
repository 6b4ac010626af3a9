// The web page in a real browser (headless Chromium through playwright-core)
// against the real program, whose slots hold recordings of the current week.
//   node calendar_browser.js <rudazodudad> <artifact folder>
"use strict";

const assert = require("node:assert/strict");
const { spawn, execFileSync } = require("node:child_process");
const crypto = require("node:crypto");
const fs = require("node:fs");
const http = require("node:http");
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

// Rows in a slot's catalogue (and the files they name): [dayOfWeek 0..6, hour, minute, seconds];
// `audio` the bytes of every file.
function makeSlot(index, rows, audio = "audio") {
    const folder = path.join(work, `slot${index}`);
    fs.mkdirSync(folder, { recursive: true });
    const monday = weekStart();
    const made = [];
    let sql = "CREATE TABLE recordings (id INTEGER PRIMARY KEY AUTOINCREMENT, starttime TIMESTAMP NOT NULL, " +
        "duration REAL DEFAULT NULL, filename VARCHAR NOT NULL);\n";
    rows.forEach(([day, hour, minute, seconds], i) => {
        const start = new Date(monday.getFullYear(), monday.getMonth(), monday.getDate() + day, hour, minute);
        const name = `rec-${index}-${i}.mp3`;
        fs.writeFileSync(path.join(folder, name), audio);
        sql += `INSERT INTO recordings (starttime, duration, filename) VALUES ('${stamp(start)}', ${seconds}, '${name}');\n`;
        made.push({ id: i + 1, day, hour, minute, seconds });
    });
    execFileSync("sqlite3", [path.join(folder, "RudazOdudad.db")], { input: sql });
    return { folder, rows: made };
}

let running = null; // the program, killed if the watchdog fires

const CALENDAR_SLOTS = [
    { Name: "Studio A", Folder: path.join(work, "slot0") },
    { Name: "Stream B", Folder: path.join(work, "slot1") },
];

async function startProgram(port, web, slots = CALENDAR_SLOTS) {
    let ini = `[General]\nSlots=${slots.length}\n[Webserver]\nEnabled=on\nPort=${port}\n`;
    for (const [k, v] of Object.entries(web)) {
        ini += `${k}=${v}\n`;
    }
    slots.forEach((keys, i) => {
        ini += `[Slot${i}]\n` + Object.entries(keys).map(([k, v]) => `${k}=${v}\n`).join("");
    });
    fs.writeFileSync(path.join(work, "RudazOdudad.ini"), ini);
    const log = path.join(work, "stderr.log");
    const child = spawn(program, [], {
        // Its own runtime folder: an instance running elsewhere must not make it a second start.
        env: { ...process.env, RUDAZODUDAD_DATA_DIR: work, XDG_RUNTIME_DIR: work, QT_QPA_PLATFORM: "offscreen",
               RUDAZODUDAD_TEST_TONE: "440" },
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

// An endless MP3 stream of silence at about real time (a second ahead on connecting), for a slot that records.
function startStreamServer() {
    const mp3 = execFileSync("ffmpeg", ["-nostdin", "-v", "error", "-f", "lavfi", "-i",
        "anullsrc=r=44100:cl=stereo", "-t", "10", "-b:a", "128k", "-write_xing", "0",
        "-id3v2_version", "0", "-f", "mp3", "-"]);
    const perTick = 1600; // 128 kbit/s in 100 ms
    const server = http.createServer((req, res) => {
        res.writeHead(200, { "Content-Type": "audio/mpeg" });
        let at = 0;
        const send = (bytes) => {
            for (let left = bytes; left > 0;) {
                const chunk = mp3.subarray(at, Math.min(mp3.length, at + left));
                res.write(chunk);
                left -= chunk.length;
                at = (at + chunk.length) % mp3.length;
            }
        };
        send(perTick * 10);
        const timer = setInterval(() => send(perTick), 100);
        res.on("close", () => clearInterval(timer));
    });
    return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

// A page of another site that sends a form to the logger as soon as it loads.
function startForeignSite(target) {
    const page = `<!DOCTYPE html><html><body><form id="f" method="POST" action="${target}">` +
        `<input name="command" value="SLOT 1 STOP"></form><script>document.getElementById("f").submit()</script>` +
        `</body></html>`;
    const server = http.createServer((req, res) => {
        res.writeHead(200, { "Content-Type": "text/html" });
        res.end(page);
    });
    return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

// A POST as a script sends it: neither Origin nor Referer.
function plainPost(url, body) {
    return new Promise((resolve, reject) => {
        const req = http.request(url, { method: "POST", headers: { "Content-Type": "application/x-www-form-urlencoded" } },
            (res) => { res.resume(); res.on("end", () => resolve(res.statusCode)); });
        req.on("error", reject);
        req.end(body);
    });
}

async function recording(base) {
    return (await (await fetch(base + "/ws/slot/0/recording")).text()) === "1";
}

async function waitFor(check, seconds, what) {
    for (let i = 0; i < seconds * 10; i++) {
        if (await check()) {
            return;
        }
        await new Promise((r) => setTimeout(r, 100));
    }
    throw new Error("timed out: " + what);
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
        const drawn = Math.max((row.seconds / 3600) * HOUR_HEIGHT - 2, 12); // a short one stays clickable
        assert.ok(Math.abs(block.height - drawn) <= 1, `recording ${row.id} as long as it lasts`);
        assert.equal(block.title, title);
    }
}

async function main() {
    // Thursday 09:00: three short recordings minutes apart (restarts), drawn taller than they last.
    const slot0 = makeSlot(0, [[0, 10, 0, 3600], [2, 14, 30, 1800], [4, 8, 0, 7200], [6, 22, 0, 3600],
                               [3, 9, 0, 60], [3, 9, 2, 90], [3, 9, 5, 40]]);
    // An hour of a quiet tone, large enough that a seek far into it needs a range of its own.
    const hour = execFileSync("ffmpeg", ["-nostdin", "-v", "error", "-f", "lavfi", "-i",
        "sine=frequency=440:sample_rate=22050:duration=3600", "-af", "volume=0.1", "-ac", "1", "-b:a", "32k", "-f", "mp3", "-"],
        { maxBuffer: 64 * 1024 * 1024 });
    const slot1 = makeSlot(1, [[1, 16, 0, 3600]], hour);
    const browser = await chromium.launch({
        executablePath: "/usr/bin/chromium",
        args: ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
               "--autoplay-policy=no-user-gesture-required", "--mute-audio",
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
        assert.ok(!(await page.isVisible("#settingsbutton")), "no settings without a user");
        const monday = weekStart();
        const next = new Date(monday.getFullYear(), monday.getMonth(), monday.getDate() + 7);
        const dateParam = (d) => `${d.getFullYear()}-${d.getMonth() + 1}-${d.getDate()}`;
        const load = requests.find((u) => u.includes("/ws/slot/0/weekcalendarevents"));
        assert.ok(load && load.includes(`start=${dateParam(monday)}`) && load.includes(`end=${dateParam(next)}`) &&
                  /random=\d+/.test(load), `the week's bounds: ${load}`);
        // This week opens at the current time.
        const [scrolled, most] = await page.$eval(".wc-scrollable-grid", (g) => [g.scrollTop, g.scrollHeight - g.clientHeight]);
        const now = new Date();
        const expected = Math.min(Math.max(0, (now.getHours() + now.getMinutes() / 60 - 1) * HOUR_HEIGHT), most);
        assert.ok(Math.abs(scrolled - expected) <= HOUR_HEIGHT / 2, `scrolled to ${scrolled}, not ${expected}`);
        // Every block can be reached with the mouse: nothing lies on top of its middle.
        const covered = await page.$$eval(".wc-cal-event", (els) => els.filter((e) => {
            e.scrollIntoView({ block: "center" });
            const r = e.getBoundingClientRect();
            const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
            return !hit || hit.closest(".wc-cal-event") !== e;
        }).map((e) => e.getAttribute("data-event-id")));
        assert.deepEqual(covered, [], "no block hides another");
        assert.match(await page.textContent("#timezone"), /^Times in \S+ \(UTC[+-]\d\d:\d\d\)$/);
        await page.evaluate(() => document.querySelector(".wc-scrollable-grid").scrollTop = 7 * 40);
        await page.screenshot({ path: path.join(artifacts, "calendar.png") });

        // Another slot reloads the week.
        await page.selectOption("#slotselector", "1");
        await page.waitForFunction(() => [...document.querySelectorAll(".wc-cal-event .wc-title")]
            .every((t) => t.textContent === "Stream B") && document.querySelectorAll(".wc-cal-event").length === 1);
        checkBlocks(await blocks(page), slot1.rows, "Stream B");

        // A click plays the recording on the page; a seek far into it asks for a byte range.
        const ranges = [];
        context.on("request", (r) => {
            if (r.url().endsWith(`/ws/slot/1/play/${slot1.rows[0].id}`) && r.headers().range) {
                ranges.push(r.headers().range);
            }
        });
        await page.click(".wc-cal-event");
        await page.waitForFunction(() => document.getElementById("audio").currentTime > 0.5);
        await page.waitForFunction(() => document.getElementById("playername").textContent === "rec-1-0.mp3");
        assert.equal(await page.getAttribute("#download", "href"), `/ws/slot/1/getfile/${slot1.rows[0].id}`);
        assert.equal(await page.getAttribute("#download", "target"), "PlayFile", "the download keeps its window");
        await page.evaluate(() => { document.getElementById("audio").currentTime = 3300; });
        await page.waitForFunction(() => document.getElementById("audio").currentTime > 3300.5);
        assert.ok(ranges.some((r) => !/^bytes=0-/.test(r)), `a range from within the file: ${ranges}`);
        // The keys: space pauses, the left arrow goes back 10 s.
        await page.keyboard.press("Space");
        await page.waitForFunction(() => document.getElementById("audio").paused);
        const before = await page.evaluate(() => document.getElementById("audio").currentTime);
        await page.keyboard.press("ArrowLeft");
        const after = await page.evaluate(() => document.getElementById("audio").currentTime);
        assert.ok(Math.abs(before - 10 - after) < 0.5, `back 10 s: ${before} -> ${after}`);

        // A span dragged over Tuesday's hour fills the clip fields; the download is that span.
        await page.evaluate(() => { document.querySelector(".wc-scrollable-grid").scrollTop = 15 * 40; });
        const box = await (await page.$("#calendar .wc-day-column.day-2 .wc-day-column-inner")).boundingBox();
        const x = box.x + box.width / 2, y = (hours) => box.y + hours * HOUR_HEIGHT + 1;
        await page.mouse.move(x, y(16.25));
        await page.mouse.down();
        await page.mouse.move(x, y(16.4), { steps: 4 });
        await page.mouse.move(x, y(16.5), { steps: 4 });
        await page.mouse.up();
        const tuesday = (h, m) => stamp(new Date(monday.getFullYear(), monday.getMonth(), monday.getDate() + 1, h, m))
            .replace(" ", "T").slice(0, 16);
        assert.equal((await page.inputValue("#clipstart")).slice(0, 16), tuesday(16, 15));
        assert.equal((await page.inputValue("#clipend")).slice(0, 16), tuesday(16, 30));
        assert.equal(await page.$$eval(".wc-selection", (s) => s.length), 1, "the span is shown");
        const [download] = await Promise.all([page.waitForEvent("download"), page.click("#clipdownload")]);
        const clip = path.join(artifacts, "clip.mp3");
        await download.saveAs(clip);
        assert.equal(download.suggestedFilename(),
                     `Stream B_${tuesday(16, 15).replace(":", "-")}-00_${tuesday(16, 30).replace(":", "-")}-00.mp3`);
        const seconds = Number(execFileSync("ffprobe", ["-v", "error", "-show_entries", "format=duration",
                                                        "-of", "csv=p=0", clip]).toString());
        assert.ok(Math.abs(seconds - 900) < 0.1, `a clip of 15 minutes: ${seconds} s`);
        // The preview plays the clip as it is made.
        await page.click("#clippreview");
        await page.waitForFunction(() => /\/clip\?/.test(document.getElementById("audio").src) &&
                                   document.getElementById("audio").currentTime > 0.5);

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
        child = await startProgram(port, { User: "editor", Password: hash, Configuration: "on" });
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
        // The settings view: a new name and the test tone as input; the list, the states and the calendar follow.
        await authed.click("#settingsbutton");
        await authed.waitForFunction(() => document.getElementById("set-Name").value === "Studio A");
        assert.equal(await authed.inputValue("#set-Source"), "None");
        assert.equal(await authed.textContent("#set-estimate"), "days (~481 GB)");
        await authed.fill("#set-Name", "Studio Z");
        await authed.selectOption("#set-Device", "Test: 440 Hz tone");
        assert.equal(await authed.inputValue("#set-Source"), "Soundcard", "choosing a device picks the sound card");
        await authed.selectOption("#set-Format", "wma");
        assert.match(await authed.textContent("#set-Bitrate"), /128 \(not offered\)/, "the MP3 rate is not a WMA rate");
        await authed.click("#settingssave");
        await authed.waitForFunction(() => document.getElementById("settingsmessage").classList.contains("failed"));
        assert.match(await authed.textContent("#settingsmessage"), /^Bitrate 128 is not supported for wma at 44100 Hz: /);
        await authed.selectOption("#set-Format", "mp3");
        await authed.click("#settingssave");
        await authed.waitForFunction(() => /^Applied\b.*Written to the settings file\./.test(document.getElementById("settingsmessage").textContent));
        await authed.waitForFunction(() => document.querySelector("#slotselector option").textContent === "Studio Z");
        await authed.waitForFunction(() => /^Studio Z: recording/.test(document.querySelector("#statusstrip .slot-status").textContent),
            null, { timeout: 15000 });
        await authed.screenshot({ path: path.join(artifacts, "settings.png") });
        await authed.click("#settingsbutton");
        await authed.waitForFunction((n) => {
            const titles = [...document.querySelectorAll(".wc-cal-event .wc-title")].map((t) => t.textContent);
            return titles.length > n && titles.every((t) => t === "Studio Z");
        }, slot0.rows.length, { timeout: 15000 });
        const ini = fs.readFileSync(path.join(work, "RudazOdudad.ini"), "utf8");
        assert.match(ini, /Name=Studio Z/, "written at once");
        assert.match(ini, /Device=TEST:0/);
        await allowed.close();

        const inUrl = await browser.newContext();
        const urlPage = await inUrl.newPage();
        assert.equal((await urlPage.goto(`http://editor:s3cret@127.0.0.1:${port}/index.html`)).status(), 200);
        await urlPage.waitForFunction(() => document.querySelectorAll("#slotselector option").length === 2);
        await inUrl.close();
        assert.equal(await stopProgram(child), 0);
        child = null;

        // A page of another site cannot stop a recording; the logger's own page and scripts can.
        // The stream is silent: the page shows the alarm and marks it in the calendar.
        const stream = await startStreamServer();
        port = await freePort();
        child = await startProgram(port, {}, [{ Name: "On Air", Source: "Stream", Format: "mp3",
            StreamURL: `http://127.0.0.1:${stream.address().port}/stream`, Folder: path.join(work, "onair"),
            SilenceAlarm: "on", SilenceSeconds: 2 }]);
        const own = `http://127.0.0.1:${port}`;
        await waitFor(() => recording(own), 20, "the stream slot records");
        const foreign = await startForeignSite(`${own}/execute`);
        const foreignPort = foreign.address().port;
        const attacker = await browser.newContext();
        const trap = await attacker.newPage();
        await trap.goto(`http://127.0.0.1:${foreignPort}/`);
        await trap.waitForURL(`${own}/execute`);
        assert.equal(await trap.textContent("body"), "Cross-site requests are not allowed.");
        await attacker.close();
        foreign.close();
        await new Promise((r) => setTimeout(r, 500)); // a command would be carried out by now
        assert.ok(await recording(own), "the slot still records");
        assert.match(fs.readFileSync(path.join(work, "stderr.log"), "utf8"),
            new RegExp(`Refused a cross-site request to /execute from http://127\\.0\\.0\\.1:${foreignPort} \\(127\\.0\\.0\\.1\\)`));

        const home = await (await browser.newContext()).newPage();
        await home.goto(own + "/index.html");
        await home.waitForFunction(() => /^Silence since \d\d:\d\d:\d\d$/.test(
            (document.querySelector("#statusstrip .slot-alarm") || {}).textContent), null, { timeout: 15000 });
        assert.equal(await home.textContent("#statusstrip .slot-status"),
            "On Air: recording" + await home.textContent("#statusstrip .slot-alarm"));
        await home.reload();
        await home.waitForSelector(".wc-alarm-band.alarm-silence", { state: "attached", timeout: 10000 });
        const band = await home.$eval(".wc-alarm-band", (b) => ({
            column: [...b.closest(".wc-day-column").classList].find((c) => /^day-\d$/.test(c)),
            top: parseFloat(b.style.top), title: b.title }));
        const today = new Date();
        assert.equal(band.column, `day-${(today.getDay() + 6) % 7 + 1}`, "on today's column");
        assert.match(band.title, /^Silence since /);
        assert.ok(Math.abs(band.top - (today.getHours() + today.getMinutes() / 60) * HOUR_HEIGHT) <= HOUR_HEIGHT,
            `at the time of the alarm: ${band.top}`);
        await home.screenshot({ path: path.join(artifacts, "alarm.png") });
        const status = await home.evaluate(() => fetch("/execute", { method: "POST",
            headers: { "Content-Type": "application/x-www-form-urlencoded" }, body: "command=SLOT 1 STOP" })
            .then((r) => r.status));
        assert.equal(status, 200, "the logger's own page");
        await waitFor(async () => !(await recording(own)), 5, "stopped from the logger's own page");
        assert.equal(await plainPost(own + "/execute", "command=SLOT+1+START"), 200);
        await waitFor(() => recording(own), 20, "started by a script");
        assert.equal(await stopProgram(child), 0);
        child = null;
        stream.close();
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
