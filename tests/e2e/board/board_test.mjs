// The board page in the system's headless Chromium, against a world of its own and the
// production image: the clicks a person makes and what the page then shows.
//
// usage: node board_test.mjs --build-dir DIR --case press|hostile --out DIR [--chromium PATH]
//        [--time-scale X]  (the world's, default 0.05; 1 for the click-to-SMS figure unscaled)
//   press    S2 gives "Knock, knock!" on the phone and the end banner on the console; NTP
//            silent gives the retry line and back to normal the SMS; the token is needed;
//            ten timed presses give the click-to-SMS time (printed, never judged).
//   hostile  a peer's escape sequence and markup in the gateway's Content-Type stay off
//            the console, and in an SMS posted straight to the gateway show as text.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const args = Object.fromEntries(
  process.argv.slice(2).reduce((pairs, a, i, all) => (a.startsWith('--') ? [...pairs, [a.slice(2), all[i + 1]]] : pairs), []));
const buildDir = path.resolve(args['build-dir'] ?? 'build/host');
const caseName = args.case ?? 'press';
const outDir = path.resolve(args.out ?? '.');
const chromiumPath = args.chromium ?? '/usr/bin/chromium';
const timeScale = args['time-scale'] ?? '0.05';
const launcher = path.join(buildDir, 'world', 'doorbell-world');
const image = path.join(buildDir, 'doorbell');
const kWait = 45_000;  // every wait is on an event, bounded by this
const endBanner = '******** Button Pressed End ********';
const retryLine = 'Failed to get time from SNTP server. Retrying.';

const started = [];
let failures = 0;
let passes = 0;
const check = (ok, what) => {
  if (ok) {
    passes += 1;
    console.log(`ok: ${what}`);
  } else {
    failures += 1;
    console.log(`FAIL: ${what}`);
  }
};

function run(cmd, argv, options = {}) {
  return new Promise((resolve, reject) => {
    const p = spawn(cmd, argv, { stdio: ['ignore', 'pipe', 'pipe'], ...options });
    let out = '';
    let err = '';
    p.stdout.on('data', (d) => { out += d; });
    p.stderr.on('data', (d) => { err += d; });
    p.on('error', reject);
    p.on('close', (code) => (code === 0 ? resolve(out) : reject(new Error(`${cmd} ${argv.join(' ')}: exit ${code}: ${err}`))));
  });
}

// A process that lives for the test; stopped by its pid at the end.
function start(cmd, argv, stdio) {
  const p = spawn(cmd, argv, { stdio });
  started.push(p);
  return p;
}

// Stops what the test started, newest first, by pid: SIGTERM, then SIGKILL after 5 s.
async function stopAll() {
  for (const p of started.splice(0).reverse()) {
    if (p.exitCode === null && p.signalCode === null) {
      const closed = new Promise((r) => p.once('close', r));
      p.kill('SIGTERM');
      await Promise.race([closed, new Promise((r) => setTimeout(r, 5000))]);
      if (p.exitCode === null && p.signalCode === null) p.kill('SIGKILL');
    }
  }
}

async function until(what, probe, ms = kWait) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await probe();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out after ${ms} ms waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

const readJson = (file) => {
  try {
    return JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch {
    return null;
  }
};

// The production image's settings as the build wrote them: the world is made from them.
const settingsFile = path.join(buildDir, 'doorbell-settings.json');
const settings = () => readJson(settingsFile).doorbell;
// The device's offset as the page's URL names it, e.g. "UTC+10:00" (as run.sh adds it).
function deviceZone() {
  const { gmt_diff_hr: hr, gmt_diff_min: min } = settings();
  return `UTC${hr < 0 ? '-' : '+'}${Math.abs(hr)}:${String(min).padStart(2, '0')}`;
}

// The build's gateway credentials, which the image was built with and the world's
// gateway accepts by default.
function credentials() {
  const cache = fs.readFileSync(path.join(buildDir, 'CMakeCache.txt'), 'utf8');
  const setting = (name) => process.env[name] ?? (cache.match(new RegExp(`^${name}:[A-Z]*=(.*)$`, 'm')) ?? [])[1];
  return { id: setting('DOORBELL_CLIENT_ID'), secret: setting('DOORBELL_CLIENT_SECRET') };
}

// One HTTPS request to the world's gateway, as any client on the machine could make it.
function gatewayRequest(world, method, target, headers, body) {
  const ready = readJson(path.join(world, 'run', 'ready'));
  const description = readJson(path.join(world, 'world.json'));
  const host = description.hosts.find((h) => h.service === 'gateway').name;
  return new Promise((resolve, reject) => {
    const req = https.request({
      host: ready.addresses.gateway, port: ready.ports.gateway, servername: host, method, path: target,
      headers: { Host: host, ...headers },
      // This world's gateway sends a control byte in its Content-Type on purpose.
      insecureHTTPParser: true, ca: fs.readFileSync(path.join(world, 'pki', 'ca.crt')), timeout: 10_000,
    }, (res) => {
      let text = '';
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve({ status: res.statusCode, text }));
    });
    req.on('error', reject);
    req.on('timeout', () => req.destroy(new Error('gateway request timed out')));
    req.end(body);
  });
}

async function main() {
  fs.mkdirSync(outDir, { recursive: true });
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'doorbell-board-test-'));
  const world = path.join(tmp, 'world');
  const profile = path.join(tmp, 'profile');
  let context = null;
  let page = null;
  try {
    await run(launcher, ['create', world, '--time-scale', timeScale, '--settings', settingsFile]);
    const worldArgs = ['run', world, '--board', '--settings', settingsFile];
    // A JSON type with a parameter still counts as JSON, so the run goes on to its SMS;
    // the firmware's Content-Type line names the type alone, never the peer's value.
    const hostileType = 'application/json; x="\x1b[31m<img src=x onerror=window.__pwned=1>\xe9"';
    if (caseName === 'hostile') worldArgs.push('--token-content-type', hostileType);
    const worldErr = fs.openSync(path.join(tmp, 'world.err'), 'w');
    const worldProc = start(launcher, worldArgs, ['ignore', 'ignore', worldErr]);
    await until('the world to be ready', () => {
      const ready = readJson(path.join(world, 'run', 'ready'));
      return ready && ready.pid === worldProc.pid && ready.board;
    });
    const url = fs.readFileSync(path.join(world, 'run', 'board.url'), 'utf8').trim();
    const origin = new URL(url).origin;
    const token = new URL(url).searchParams.get('token');
    check((fs.statSync(path.join(world, 'run', 'board.url')).mode & 0o077) === 0, 'the file with the board token is private');

    const consoleFd = fs.openSync(path.join(world, 'run', 'console'), 'w');
    const imageErr = fs.openSync(path.join(tmp, 'image.err'), 'w');
    start(image, ['--world', world], ['pipe', consoleFd, imageErr]);

    const root = process.getuid?.() === 0;
    context = await chromium.launchPersistentContext(profile, {
      executablePath: chromiumPath,
      headless: true,
      chromiumSandbox: !root,  // Chromium will not start as root with its sandbox
      args: ['--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update',
        '--disable-sync'],
      viewport: { width: 1440, height: 900 },
    });
    page = context.pages()[0] ?? await context.newPage();
    const pageErrors = [];
    page.on('pageerror', (e) => pageErrors.push(String(e)));
    page.on('console', (m) => { if (m.type() === 'error') pageErrors.push(m.text()); });
    const zone = deviceZone();
    await page.goto(`${url}&zone=${encodeURIComponent(zone)}`);

    const text = (sel) => page.locator(sel).innerText();
    const consoleText = () => page.evaluate(() => document.getElementById('console').textContent);
    const banners = async () => (await consoleText()).split(endBanner).length - 1;
    const smsCount = () => page.locator('#messages .sms').count();
    const waitFor = (what, fn) => until(what, fn);

    await waitFor('the page to be live', async () => (await text('#link')) === 'live');
    await waitFor('the join on the page', async () => (await text('#st-connection')).startsWith('joined'));
    // The buttons are armed just after the join's last line.
    await new Promise((r) => setTimeout(r, 100));

    if (caseName === 'press') {
      await page.click('#s2');
      await waitFor('the SMS on the phone', async () => (await smsCount()) === 1);
      check((await text('#messages .sms .sms-body')) === 'Knock, knock!', 'S2: the phone shows "Knock, knock!"');
      // The gateway keeps one JSON object a line.
      const accepted = JSON.parse(fs.readFileSync(path.join(world, 'run', 'messages.jsonl'), 'utf8').split('\n')[0]);
      check((await text('#messages .sms .sms-to')) === `to ${accepted.to}`, `S2: the phone shows the number (${accepted.to})`);
      check((await page.locator('#messages .sms time').getAttribute('datetime')) === accepted.received_at,
        'S2: the phone shows the time the gateway took it');
      // Each time names its zone: the phone's is UTC, the state strip's the device's.
      const shown = await text('#messages .sms time');
      const utc = new Date(accepted.received_at).toISOString().slice(11, 19);
      check(shown.endsWith(`${utc} UTC`), `S2: the phone's time is UTC and says so (${shown})`);
      const zoneLabel = await page.locator('#st-zone').textContent();
      check(zoneLabel === `(device, ${zone})`, `the state's time names the device's zone (${zoneLabel})`);
      await waitFor('the end banner on the console', async () => (await banners()) === 1);
      check(true, 'S2: the console shows the end banner');
      await waitFor('the state strip', async () => (await text('#st-phase')).startsWith('idle'));
      check((await text('#st-token')).startsWith('received'), `the state shows the token (${await text('#st-token')})`);
      check((await text('#st-sms')).startsWith('posted'), `the state shows the SMS (${await text('#st-sms')})`);
      check(/\d{4}/.test(await text('#st-time')), `the state shows the time (${await text('#st-time')})`);
      await page.screenshot({ path: path.join(outDir, 'board-after-press.png') });

      // A narrow window (a phone, a split screen): one column, the console still wide and
      // tall enough to read, nothing wider than the window.
      await page.setViewportSize({ width: 600, height: 900 });
      const box = await page.locator('#console').boundingBox();
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      check(box.width >= 540 && box.height >= 300 && overflow <= 0,
        `at 600 px the console is ${Math.round(box.width)} x ${Math.round(box.height)} px, the page ${overflow} px too wide`);
      await page.screenshot({ path: path.join(outDir, 'board-narrow.png'), fullPage: true });
      await page.setViewportSize({ width: 1440, height: 900 });

      // NTP silent: the run retries its time step; normal again: the run goes on to its SMS.
      await page.selectOption('#ntp', 'silent');
      await waitFor('ntp silent in the world', () => fs.existsSync(path.join(world, 'run', 'ntp.mode')) &&
        fs.readFileSync(path.join(world, 'run', 'ntp.mode'), 'utf8').trim() === 'silent');
      await page.click('#s2');
      await waitFor('the retry line', async () => (await consoleText()).includes(retryLine));
      check(true, 'NTP silent: the console shows the retry line');
      check((await smsCount()) === 1, 'NTP silent: no SMS meanwhile');
      await page.selectOption('#ntp', 'normal');
      await waitFor('the SMS after NTP came back', async () => (await smsCount()) === 2);
      check(true, 'NTP normal again: the SMS arrives');
      await waitFor('the second end banner', async () => (await banners()) === 2);

      // The API without the token does nothing.
      const post = (p, body, headers = {}) => fetch(origin + p, {
        method: 'POST', headers: { 'Content-Type': 'application/json', ...headers }, body: JSON.stringify(body) });
      const refused = [
        await post('/api/press', { button: 'S2' }),
        await post('/api/press', { button: 'S2' }, { 'X-Board-Token': token.replace(/./, (c) => (c === 'a' ? 'b' : 'a')) }),
        await post('/api/ntp', { mode: 'silent' }),
        await fetch(`${origin}/api/events`),
        await fetch(`${origin}/api/state?token=`),
      ];
      check(refused.every((r) => r.status === 403), `requests without the token: ${refused.map((r) => r.status).join(' ')}`);
      const foreign = await post('/api/press', { button: 'S2' }, { 'X-Board-Token': token, Origin: 'http://example.com' });
      check(foreign.status === 403, `a request from another origin: ${foreign.status}`);
      await new Promise((r) => setTimeout(r, 300));
      check((await banners()) === 2 && (await smsCount()) === 2, 'refused requests pressed nothing');

      // No secret on the page: neither the passphrase nor the client secret.
      const html = await page.evaluate(() => document.documentElement.outerHTML);
      const passphrase = readJson(path.join(world, 'world.json')).access_points[0].passphrase;
      const { secret } = credentials();
      check(!html.includes(passphrase) && !(secret && html.includes(secret)), 'the page shows no passphrase or client secret');

      // Click to SMS on the page, ten times: the click as the page sees it to the new SMS in
      // the phone pane.
      const spans = [];
      for (let i = 0; i < 10; i += 1) {
        const before = await smsCount();
        const banner = await banners();
        await page.evaluate(() => {
          window.__clicked = null;
          window.__shown = null;
          document.getElementById('s2').addEventListener('click', () => { window.__clicked = performance.now(); },
            { once: true, capture: true });
          const box = document.getElementById('messages');
          const seen = box.querySelectorAll('.sms').length;
          const watch = new MutationObserver(() => {
            if (box.querySelectorAll('.sms').length > seen) {
              window.__shown = performance.now();
              watch.disconnect();
            }
          });
          watch.observe(box, { childList: true });
        });
        await page.click('#s2');
        await waitFor(`timed press ${i + 1}`, async () => (await smsCount()) > before && (await banners()) > banner);
        spans.push(await page.evaluate(() => window.__shown - window.__clicked));
      }
      const sorted = [...spans].sort((a, b) => a - b);
      const median = (sorted[4] + sorted[5]) / 2;
      const figures = { presses: spans.length, median_ms: +median.toFixed(1), min_ms: +sorted[0].toFixed(1),
        max_ms: +sorted[9].toFixed(1), spans_ms: spans.map((s) => +s.toFixed(1)), time_scale: Number(timeScale), cores: os.cpus().length };
      fs.writeFileSync(path.join(outDir, 'board-click-to-sms.json'), JSON.stringify(figures, null, 2) + '\n');
      console.log(`click to SMS shown, median of ${spans.length}: ${figures.median_ms} ms ` +
        `(min ${figures.min_ms}, max ${figures.max_ms}); ${path.join(outDir, 'board-click-to-sms.json')}`);

      // The access point as a switch, the build's own SSID alone: down in the world, then up.
      const ssid = settings().ap_ssid;
      const listed = await page.evaluate(() => [...document.querySelectorAll('#aps button')].map((b) => b.dataset.ssid));
      check(listed.length === 1 && listed[0] === ssid, `the switches list the build's access point (${listed.join(', ')})`);
      await page.locator('#aps button').first().click();
      await waitFor('the access point down', async () => (await text('#aps button')) === `${ssid}: down` &&
        readJson(path.join(world, 'world.json')).access_points[0].present === false);
      await page.locator('#aps button').first().click();
      await waitFor('the access point up', async () => (await text('#aps button')) === `${ssid}: up`);
      check(readJson(path.join(world, 'world.json')).access_points[0].present === true, 'the access point switch goes down and up');
      check((await smsCount()) === 12, `twelve SMS on the phone (${await smsCount()})`);
    } else if (caseName === 'hostile') {
      await page.click('#s2');
      await waitFor('the SMS on the phone', async () => (await smsCount()) === 1);
      await waitFor('the end banner', async () => (await banners()) === 1);
      const typeLine = await page.evaluate(() => [...document.querySelectorAll('#console .line')].map((l) => l.textContent)
        .find((l) => l.includes('Content-Type')));
      console.log(`console line: ${typeLine}`);
      check(typeLine === 'Content-Type : application/json',
        'the Content-Type line carries none of the peer\'s value');
      check(await page.evaluate(() => document.querySelectorAll('#console img, #console script, #messages img, #messages script, #messages b').length === 0),
        'no element came from the console text');
      // The firmware escapes a peer's control bytes itself; the console carries none raw.
      const consoleBytes = fs.readFileSync(path.join(world, 'run', 'console'));
      check(!consoleBytes.includes(0x1b), 'no raw escape byte on the console');

      // A peer posts an SMS with markup and control characters straight to the gateway.
      const { id, secret } = credentials();
      const q = new URLSearchParams({ client_id: id, client_secret: secret, grant_type: 'client_credentials', scope: 'SMS' });
      const tokenAnswer = await gatewayRequest(world, 'GET', `/v1/oauth/token?${q}`, {}, undefined);
      const access = JSON.parse(tokenAnswer.text).access_token;
      const body = JSON.stringify({ to: '<b>0400</b>', body: '<script>window.__pwned=2</script>\x1b[2J<img src=x onerror="window.__pwned=3">\u202Eevil' });
      const sms = await gatewayRequest(world, 'POST', '/v1/sms/messages',
        { Authorization: `Bearer ${access}`, 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) }, body);
      check(sms.status === 201, `the gateway took the peer's SMS (${sms.status})`);
      await waitFor('the peer\'s SMS on the phone', async () => (await smsCount()) === 2);
      const peer = page.locator('#messages .sms').nth(1);
      check((await peer.locator('.sms-body').innerText()) ===
        '<script>window.__pwned=2</script>\\x1B[2J<img src=x onerror="window.__pwned=3">\\u{202E}evil',
        'the SMS text shows as text, its control characters escaped');
      check((await peer.locator('.sms-to').innerText()) === 'to <b>0400</b>', 'the number shows as text');
      check(await page.evaluate(() => document.querySelectorAll('#messages *:not(div):not(span):not(time):not(p)').length === 0),
        'no element came from the SMS');
      await new Promise((r) => setTimeout(r, 200));
      check(await page.evaluate(() => window.__pwned === undefined), 'no script ran from console or SMS text');
      await page.evaluate(() => [...document.querySelectorAll('#console .line')]
        .find((l) => l.textContent.includes('Content-Type')).scrollIntoView({ block: 'center' }));
      await page.screenshot({ path: path.join(outDir, 'board-hostile-peer.png') });
    } else {
      throw new Error(`unknown case ${caseName}`);
    }
    check(pageErrors.length === 0, `no script error on the page${pageErrors.length ? ': ' + pageErrors.join('; ') : ''}`);
    // A clean stop while the page's event stream is open; under a sanitizer a report
    // makes the exit status non-zero.
    const worldDone = new Promise((r) => (worldProc.exitCode !== null ? r() : worldProc.once('close', r)));
    await stopAll();
    await worldDone;
    check(worldProc.exitCode === 0, `the world stopped cleanly (exit ${worldProc.exitCode}, signal ${worldProc.signalCode})`);
    await context.close();
    context = null;
  } catch (e) {
    failures += 1;
    console.log(`FAIL: ${e.message}`);
    if (page) await page.screenshot({ path: path.join(outDir, `board-${caseName}-failure.png`) }).catch(() => {});
    for (const f of ['world.err', 'image.err', 'world/run/console', 'world/run/world.log']) {
      const file = path.join(tmp, f);
      if (fs.existsSync(file)) console.log(`---- ${f} (last 3000 bytes)\n${fs.readFileSync(file, 'latin1').slice(-3000)}`);
    }
  } finally {
    if (context) await context.close().catch(() => {});
    await stopAll();
    fs.rmSync(tmp, { recursive: true, force: true });
  }
  console.log(`board ${caseName}: ${passes} passed, ${failures} failed`);
  process.exitCode = failures ? 1 : 0;
}

await main();
