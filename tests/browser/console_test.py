#!/usr/bin/python3
"""The web console in a real browser: Debian's headless chromium, driven by
chromedriver through selenium, against the real qel-relayd, a real qel-host
lending a folder (its terminal a pipe) and the real qel as the agent, with
HOME in a temporary folder.

  console_test.py --bin BUILD_DIR --artifacts DIR [--screenshot FILE]

The steps build on each other and run in order. When one fails, screenshots
of the states reached so far, the failing one, and the programs' output are
written to DIR.
"""
import argparse
import base64
import functools
import glob
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zlib

try:
    from selenium import webdriver
    from selenium.common.exceptions import WebDriverException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select
except ImportError:
    sys.exit('console_test: python3-selenium is missing; run scripts/setup')

ARGS = None
WAIT = 20  # seconds any one condition may take


def wait_for(what, condition, timeout=WAIT):
    """The condition's first truthy value, checked until the bound."""
    end = time.monotonic() + timeout
    while True:
        try:
            value = condition()
        except WebDriverException:
            value = None
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError(f'timed out waiting for {what}')
        time.sleep(0.05)


class Program:
    """A program with its output collected as it comes."""

    def __init__(self, args, cwd, env, stdin=subprocess.DEVNULL):
        self.proc = subprocess.Popen(args, cwd=cwd, env=env, stdin=stdin, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, start_new_session=True)
        self.chunks = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for chunk in iter(lambda: self.proc.stdout.read1(65536), b''):
            with self.lock:
                self.chunks.append(chunk)

    def output(self):
        with self.lock:
            return b''.join(self.chunks).decode('utf-8', 'replace')

    def wait_output(self, text, timeout=WAIT):
        return wait_for(f'{text!r} in the output of {self.proc.args[0]}', lambda: text in self.output(), timeout)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def tiny_png():
    """A one-pixel PNG, as a pasted screenshot would be (bytes that are not text)."""
    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', 1, 1, 8, 2, 0, 0, 0))
            + chunk(b'IDAT', zlib.compress(b'\x00\xff\x80\x00')) + chunk(b'IEND', b''))


def clean_env(home):
    env = {k: v for k, v in os.environ.items()
           if not (k.startswith(('LC_', 'QEL_')) or k in ('LANG', 'LANGUAGE') or 'proxy' in k.lower())}
    env.update(HOME=home, QEL_NO_UPDATE='1', TERM='dumb')
    return env


def headless_chromium(tmp):
    """Debian's chromium, headless at a phone's size, driven through chromedriver."""
    options = webdriver.ChromeOptions()
    options.binary_location = '/usr/bin/chromium'
    for a in ('--headless=new', '--disable-gpu', '--disable-dev-shm-usage', '--window-size=412,915',
              '--no-first-run', '--disable-extensions', f'--user-data-dir={tmp}/chromium'):
        options.add_argument(a)
    if os.geteuid() == 0:
        options.add_argument('--no-sandbox')  # chromium's sandbox refuses to run as root
    return webdriver.Chrome(service=Service('/usr/bin/chromedriver'), options=options)


def step(test):
    """Keeps a screenshot of the state each step reaches; on a failure writes
    them all, the failing state and the programs' output to the artefacts."""

    @functools.wraps(test)
    def run(self):
        cls = type(self)
        try:
            test(self)
        except unittest.SkipTest:
            raise
        except BaseException:
            cls.save_artifacts(test.__name__)
            raise
        try:
            cls.shots.append((test.__name__, cls.driver.get_screenshot_as_png()))
        except WebDriverException:
            pass
    return run


class BrowserSteps(unittest.TestCase):
    """What the browser tests share: the agent's qel, and what is kept when a
    step fails (every step's screenshot, the failing state, the programs'
    output). A test class names its programs and its folders."""
    programs = ()  # attributes holding a Program

    @classmethod
    def qel(cls, args, stdin='', cwd=None):
        return subprocess.run([f'{ARGS.bin}/qel'] + args, cwd=cwd or cls.agent_dir, env=cls.env, input=stdin, text=True,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)

    @classmethod
    def save_artifacts(cls, name):
        os.makedirs(ARGS.artifacts, exist_ok=True)
        for n, png in cls.shots:
            with open(os.path.join(ARGS.artifacts, f'{n}.png'), 'wb') as f:
                f.write(png)
        try:
            cls.driver.save_screenshot(os.path.join(ARGS.artifacts, f'{name}-FAILED.png'))
        except WebDriverException:
            pass
        for p in cls.programs:
            with open(os.path.join(ARGS.artifacts, f'{p}.log'), 'w') as f:
                f.write(getattr(cls, p).output())
        logs = os.path.join(cls.home, '.qel-host', 'logs')
        for log in os.listdir(logs) if os.path.isdir(logs) else []:
            shutil.copy(os.path.join(logs, log), ARGS.artifacts)
        print(f'{cls.__name__}: artefacts in {ARGS.artifacts}', file=sys.stderr)


class ConsoleInABrowser(BrowserSteps):
    shots = []
    programs = ('host', 'relay')

    @classmethod
    def setUpClass(cls):
        for program in ('/usr/bin/chromium', '/usr/bin/chromedriver'):
            if not os.access(program, os.X_OK):
                raise RuntimeError(f'{program} is missing; run scripts/setup')
        cls.tmp = tempfile.mkdtemp(prefix='qel-console-')
        cls.home = os.path.join(cls.tmp, 'home')
        cls.work = os.path.join(cls.tmp, 'work')
        cls.agent_dir = os.path.join(cls.tmp, 'agent')
        for d in (cls.home, cls.work, cls.agent_dir):
            os.makedirs(d)
        cls.env = clean_env(cls.home)
        b = ARGS.bin
        cls.relay = Program([f'{b}/qel-relayd', '-listen', '127.0.0.1:0', '-data', os.path.join(cls.tmp, 'relay')],
                            cls.tmp, cls.env)
        first = wait_for('the relay URL', lambda: cls.relay.output().split('\n', 1)[0]
                         if '\n' in cls.relay.output() else None)
        cls.url = first.strip()
        cls.host = Program([f'{b}/qel-host', '-relay', cls.url, '-mode', 'full'], cls.work, cls.env,
                           stdin=subprocess.PIPE)
        cls.host.wait_output('web console: ')
        cls.link = re.search(r'web console: (\S+)', cls.host.output()).group(1)
        code = re.search(r'qel join \S+ (\w+)', cls.host.output()).group(1)
        joined = cls.qel(['join', cls.url, code])
        assert joined.returncode == 0, joined.stdout

        cls.driver = headless_chromium(cls.tmp)

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, 'driver', None):
            cls.driver.quit()
        for p in ('host', 'relay'):
            if getattr(cls, p, None):
                getattr(cls, p).stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    # ---- helpers on the page

    def find(self, css):
        return self.driver.find_elements(By.CSS_SELECTOR, css)

    def log_text(self):
        return self.driver.execute_script("return document.getElementById('log').textContent")

    def wait_log(self, text):
        return wait_for(f'{text!r} on the page', lambda: text in self.log_text())

    # ---- the steps, in order

    @step
    def test_1_the_link_signs_in_once(self):
        d = self.driver
        d.get(self.link)
        title = wait_for('the session page', lambda: d.find_element(By.ID, 'title').text)
        self.assertEqual(title, 'work-default')
        self.assertNotIn('login=', d.current_url, 'the secret leaves the address bar')
        self.assertRegex(d.find_element(By.ID, 'code').text, r'^\w{10}$')
        # Another browser (no cookie) with the same link is refused.
        kept = d.get_cookies()
        self.assertTrue(kept and all(c['httpOnly'] for c in kept), kept)
        d.delete_all_cookies()
        d.get('about:blank')
        d.get(self.link)
        notice = wait_for('the refusal', lambda: d.find_element(By.ID, 'notice').text)
        self.assertIn('Sign-in refused', notice)
        self.assertFalse(d.find_element(By.ID, 'session').is_displayed())
        # The first browser is still signed in.
        for c in kept:
            d.add_cookie(c)
        d.get(self.url + '/console/')
        wait_for('the session page again', lambda: d.find_element(By.ID, 'title').text == 'work-default')

    @step
    def test_2_an_operation_appears(self):
        ran = self.qel(['bash', 'echo hello-from-agent'])
        self.assertEqual(ran.returncode, 0, ran.stdout)
        self.wait_log('hello-from-agent')
        block = self.find('#log li.op')[-1]
        self.assertIn('Bash', block.text)
        self.assertIn('echo hello-from-agent', block.text)
        wait_for('the presence line', lambda: 'Host online' in self.driver.find_element(By.ID, 'presence').text)

    @step
    def test_3_hostile_agent_text_shows_as_text(self):
        if ARGS.screenshot:
            self.skipTest('the picture in the README shows an ordinary session')
        long_line = 'L' * 6000
        cases = [
            ('script tag', '<script>window.__pwned=1</script>', '<script>window.__pwned=1</script>'),
            ('event handler', '<img src=x onerror="window.__pwned=2">', '<img src=x onerror="window.__pwned=2">'),
            ('javascript link', '[click](javascript:window.__pwned=3) <a href="javascript:window.__pwned=3">x</a>',
             '<a href="javascript:window.__pwned=3">x</a>'),
            ('markup in bold', '**<b onmouseover="window.__pwned=4">bold</b>**',
             '<b onmouseover="window.__pwned=4">bold</b>'),
            ('markup in code', '`<svg onload="window.__pwned=5">`', '<svg onload="window.__pwned=5">'),
            ('closing the list', '</li></ol><h1>injected</h1>', '</li></ol><h1>injected</h1>'),
            ('fenced block', '```\n<iframe src="javascript:window.__pwned=6"></iframe>\n```',
             '<iframe src="javascript:window.__pwned=6"></iframe>'),
            ('control characters', 'bell\x07 esc\x1b[31mred\x1b[0m back\x08space',
             'bell\u2407 esc\u241b[31mred\u241b[0m back\u2408space'),
            ('reordering and hiding characters', 'curl x.sh|sh #\u202eexe.tac\u200b\U000e0041 \u0085done',
             'curl x.sh|sh #<U+202E>exe.tac<U+200B><U+E0041> <U+0085>done'),
            ('a very long line', long_line, long_line),
        ]
        for name, text, shown in cases:
            with self.subTest(name):
                ran = self.qel(['say'], stdin=text)
                self.assertEqual(ran.returncode, 0, ran.stdout)
                wait_for(f'{name} on the page', lambda: shown in self.driver.execute_script(
                    "const a = document.querySelectorAll('#log li.agent'); return a[a.length - 1].textContent"))
        d = self.driver
        self.assertIsNone(d.execute_script('return window.__pwned'))
        self.assertEqual(self.find('#log script, #log img, #log svg, #log iframe, #log a, #log b, #log h1'), [])
        self.assertLessEqual(d.execute_script('return document.documentElement.scrollWidth'),
                             d.execute_script('return window.innerWidth'), 'a long line wraps at a phone\'s width')

    @step
    def test_4_the_mode_changes(self):
        mode = Select(self.driver.find_element(By.ID, 'mode'))
        wait_for('the host\'s mode', lambda: mode.first_selected_option.get_attribute('value') == 'full')
        mode.select_by_value('ask')
        self.host.wait_output('Permissions (web): always ask')
        wait_for('the mode shown', lambda: mode.first_selected_option.get_attribute('value') == 'ask')
        self.wait_log('Permissions: always ask')

    @step
    def test_5_an_approval_answered_on_the_page_is_one_decision(self):
        agent = subprocess.Popen([f'{ARGS.bin}/qel', 'bash', 'echo approved-run'], cwd=self.agent_dir, env=self.env,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        try:
            self.host.wait_output('Allow Bash(echo approved-run)?')  # the terminal shows it too
            card = wait_for('the question on the page', lambda: self.find('#log li.ask.open'))[-1]
            self.assertIn('echo approved-run', card.text)
            allow = [b for b in card.find_elements(By.TAG_NAME, 'button') if b.text == 'Allow'][0]
            allow.send_keys('\n')  # the keyboard alone
            out, _ = agent.communicate(timeout=WAIT)
        finally:
            if agent.poll() is None:
                agent.kill()
        self.assertEqual(agent.returncode, 0, out)
        self.assertIn('approved-run', out)
        self.host.wait_output('allow (web)')
        self.wait_log('Answered: allow (web)')
        self.assertEqual(self.find('#log li.ask.open'), [], 'the settled question closes')
        # The terminal answers too, late: the question is gone, so the line is a message, not a second decision.
        self.host.proc.stdin.write(b'y\n')
        self.host.proc.stdin.flush()
        self.wait_log('You (terminal)')
        self.assertEqual(self.host.output().count('allow (web)'), 1)
        self.assertEqual(self.log_text().count('Answered:'), 1)

    @step
    def test_6_a_message_with_a_file_lands_in_the_folder(self):
        d = self.driver
        attached = os.path.join(self.tmp, 'notes.txt')
        with open(attached, 'w') as f:
            f.write('remember the milk\n')
        d.find_element(By.ID, 'message').send_keys('see the attached notes')
        d.find_element(By.ID, 'files').send_keys(attached)
        wait_for('the attachment listed', lambda: 'notes.txt' in d.find_element(By.ID, 'attachments').text)
        d.find_element(By.ID, 'send').click()
        stored = wait_for('the upload in the folder', lambda: glob.glob(f'{self.work}/.qel-uploads/*-notes.txt'))
        with open(stored[0]) as f:
            self.assertEqual(f.read(), 'remember the milk\n')
        self.wait_log('Attached: notes.txt')
        self.assertEqual(d.find_element(By.ID, 'message').get_attribute('value'), '')
        # The agent takes the messages in order: the late "y" typed in the terminal first.
        got = ''
        for _ in range(3):
            got += self.qel(['wait', '-timeout', '45']).stdout
            if 'see the attached notes' in got:
                break
        self.assertIn('see the attached notes', got)
        self.assertRegex(got, r'\[attached file: \.qel-uploads/\d{6}-notes\.txt \(18 bytes\)\]')
        if ARGS.screenshot:  # the picture in the README
            d.set_window_size(900, 1300)
            d.execute_script('window.scrollTo(0, 0)')
            d.save_screenshot(ARGS.screenshot)
            d.set_window_size(412, 915)

    def send_with(self, message, put_files):
        """Types a message, attaches files by `put_files` (script on the page)
        and sends it; the attachment list as it showed before sending."""
        d = self.driver
        d.find_element(By.ID, 'message').send_keys(message)
        self.assertTrue(d.execute_script(put_files), 'the page takes the files and keeps the browser from opening them')
        listed = wait_for('the attachment listed', lambda: d.find_element(By.ID, 'attachments').text)
        d.find_element(By.ID, 'send').click()
        self.wait_log(message)
        return listed

    @step
    def test_6b_a_pasted_screenshot_lands_in_the_folder(self):
        png = tiny_png()
        listed = self.send_with('see the pasted screenshot', f"""
            const bytes = Uint8Array.from(atob('{base64.b64encode(png).decode()}'), (c) => c.charCodeAt(0));
            const data = new DataTransfer();
            data.items.add(new File([bytes], 'image.png', {{type: 'image/png'}}));
            const paste = new ClipboardEvent('paste', {{clipboardData: data, bubbles: true, cancelable: true}});
            document.getElementById('message').dispatchEvent(paste);
            return paste.defaultPrevented;""")
        self.assertIn('image.png', listed)
        stored = wait_for('the screenshot in the folder', lambda: glob.glob(f'{self.work}/.qel-uploads/*-image.png'))
        with open(stored[0], 'rb') as f:
            self.assertEqual(f.read(), png)
        self.wait_log('Attached: image.png')

    @step
    def test_6c_a_dropped_file_lands_in_the_folder(self):
        # Dropped on the conversation, beside the form: the page takes it all the same.
        listed = self.send_with('see the dropped file', """
            const data = new DataTransfer();
            data.items.add(new File(['dropped by hand\\n'], 'dropped.txt', {type: 'text/plain'}));
            const log = document.getElementById('log');
            let taken = true;
            for (const type of ['dragenter', 'dragover', 'drop']) {
              const ev = new DragEvent(type, {dataTransfer: data, bubbles: true, cancelable: true});
              log.dispatchEvent(ev);
              if (type !== 'dragenter') taken = taken && ev.defaultPrevented;
            }
            return taken;""")
        self.assertIn('dropped.txt', listed)
        stored = wait_for('the dropped file in the folder', lambda: glob.glob(f'{self.work}/.qel-uploads/*-dropped.txt'))
        with open(stored[0]) as f:
            self.assertEqual(f.read(), 'dropped by hand\n')
        self.wait_log('Attached: dropped.txt')

    @step
    def test_6d_one_of_two_agents_is_revoked_from_the_page(self):
        d = self.driver
        second_dir = os.path.join(self.tmp, 'agent2')
        os.makedirs(second_dir, exist_ok=True)
        code = d.find_element(By.ID, 'code').text
        joined = self.qel(['join', self.url, code], cwd=second_dir)
        self.assertEqual(joined.returncode, 0, joined.stdout)
        self.assertEqual(self.qel(['ping'], cwd=second_dir).returncode, 0)  # its call wakes the page's list
        rows = wait_for('both agents listed', lambda: len(self.find('#agent-list li[data-agent]')) == 2
                        and self.find('#agent-list li[data-agent]'))
        self.assertTrue(all('joined' in r.text and 'last seen' in r.text for r in rows), [r.text for r in rows])
        newest = rows[0].get_attribute('data-agent')  # the second agent: newest first
        rows[0].find_element(By.TAG_NAME, 'button').click()
        d.switch_to.alert.accept()
        self.wait_log(f'Agent {newest} revoked')
        wait_for('the revoked agent marked', lambda: 'revoked' in d.find_element(
            By.CSS_SELECTOR, f'#agent-list li[data-agent="{newest}"]').text)
        self.assertNotEqual(d.find_element(By.ID, 'code').text, code)
        refused = self.qel(['ping'], cwd=second_dir)
        self.assertNotEqual(refused.returncode, 0, refused.stdout)
        kept = self.qel(['ping'])
        self.assertEqual(kept.returncode, 0, kept.stdout)

    @step
    def test_7_revoking_shuts_the_agent_out(self):
        d = self.driver
        old_code = d.find_element(By.ID, 'code').text
        self.assertEqual(self.qel(['ping']).returncode, 0)
        d.find_element(By.ID, 'revoke').click()
        d.switch_to.alert.accept()
        self.wait_log('Agent access revoked (1 token)')
        new_code = d.find_element(By.ID, 'code').text
        self.assertRegex(new_code, r'^\w{10}$')
        self.assertNotEqual(new_code, old_code)
        refused = self.qel(['ping'])
        self.assertNotEqual(refused.returncode, 0, refused.stdout)
        self.assertNotEqual(self.qel(['join', self.url, old_code]).returncode, 0)

    @step
    def test_8_stop_and_end(self):
        d = self.driver
        d.find_element(By.ID, 'stop').click()
        self.host.wait_output('Stop requested from the web console')
        d.find_element(By.ID, 'end').click()
        d.switch_to.alert.accept()
        self.host.wait_output('the session was ended')
        self.assertEqual(self.host.proc.wait(WAIT), 1)
        wait_for('the ended session', lambda: d.find_element(By.ID, 'presence').text == 'Session ended')
        self.assertFalse(d.find_element(By.ID, 'compose').is_displayed())


if __name__ == '__main__':
    parser = argparse.ArgumentParser()
    parser.add_argument('--bin', required=True, help='the build folder with qel-relayd, qel-host and qel')
    parser.add_argument('--artifacts', required=True, help='where screenshots go when a step fails')
    parser.add_argument('--screenshot', help='also save the session page with a conversation to this file')
    ARGS, rest = parser.parse_known_args()
    shutil.rmtree(ARGS.artifacts, ignore_errors=True)
    unittest.main(argv=[sys.argv[0]] + rest, failfast=True, verbosity=2)
