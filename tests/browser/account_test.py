#!/usr/bin/python3
"""The console's account pages in a real browser (Debian's headless chromium
through chromedriver and selenium), against the real qel-relayd with -keys, a
real `qel-host -daemon -key` and the real qel as the agent, with HOME in a
temporary folder: sign in with the account key, find the machine, browse to a
folder, start a session there, see the agent's operation on its page, wake a
saved session, sign out.

  account_test.py --bin BUILD_DIR --artifacts DIR [--screenshot FILE]

The steps build on each other and run in order; on a failure the screenshots
so far, the failing state and the programs' output are written to DIR.
"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import console_test  # noqa: E402  (its helpers below, and ARGS for step)
from console_test import BrowserSteps, Program, clean_env, headless_chromium, step, wait_for  # noqa: E402

from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support.ui import Select  # noqa: E402

ARGS = None
KEY = 'key-of-alice-' + 'x' * 20
HOSTILE = '<img src=x onerror="window.__pwned=1">'


def hosts_of(url):
    """The processes whose command line names the relay: the sessions the daemon started."""
    pids = []
    for pid in filter(str.isdigit, os.listdir('/proc')):
        try:
            with open(f'/proc/{pid}/cmdline', 'rb') as f:
                if url.encode() in f.read():
                    pids.append(int(pid))
        except OSError:
            pass
    return pids


class AccountInABrowser(BrowserSteps):
    shots = []
    programs = ('daemon', 'relay')

    @classmethod
    def setUpClass(cls):
        for program in ('/usr/bin/chromium', '/usr/bin/chromedriver'):
            if not os.access(program, os.X_OK):
                raise RuntimeError(f'{program} is missing; run scripts/setup')
        cls.tmp = tempfile.mkdtemp(prefix='qel-account-')
        cls.home = os.path.join(cls.tmp, 'home')
        cls.agent_dir = os.path.join(cls.tmp, 'agent')
        cls.web = os.path.join(cls.home, 'projects', 'web')
        cls.api = os.path.join(cls.home, 'projects', 'api')
        for d in (cls.agent_dir, cls.web, cls.api, os.path.join(cls.home, 'projects', HOSTILE)):
            os.makedirs(d)
        with open(os.path.join(cls.web, 'index.html'), 'w') as f:
            f.write('<p>hello</p>\n')
        keys = os.path.join(cls.tmp, 'keys')
        with open(keys, 'w') as f:
            f.write(f'alice {KEY}\nbob key-of-bob\n')
        cls.env = clean_env(cls.home)
        b = ARGS.bin
        relay_args = ['-data', os.path.join(cls.tmp, 'relay'), '-keys', keys]
        cls.relay = Program([f'{b}/qel-relayd', '-listen', '127.0.0.1:0'] + relay_args, cls.tmp, cls.env)
        cls.url = wait_for('the relay URL', lambda: cls.relay.output().split('\n', 1)[0]
                           if '\n' in cls.relay.output() else None).strip()

        # A saved session to wake later: registered under the account, then
        # detached; the relay restarts, so nothing counts its host as online.
        api = Program([f'{b}/qel-host', '-relay', cls.url, '-key', KEY], cls.api, cls.env, stdin=subprocess.PIPE)
        api.wait_output('web console: ')
        api.proc.stdin.close()
        assert api.proc.wait(20) == 0, api.output()
        cls.relay.stop()
        cls.relay = Program([f'{b}/qel-relayd', '-listen', cls.url.split('//')[1]] + relay_args, cls.tmp, cls.env)
        cls.relay.wait_output(cls.url)

        cls.daemon = Program([f'{b}/qel-host', '-relay', cls.url, '-daemon', '-key', KEY], cls.home, cls.env)
        cls.daemon.wait_output('is online')

        cls.driver = headless_chromium(cls.tmp)

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, 'driver', None):
            cls.driver.quit()
        for p in ('daemon', 'relay'):
            if getattr(cls, p, None):
                getattr(cls, p).stop()
        # The sessions the daemon started run in sessions of their own.
        for pid in hosts_of(getattr(cls, 'url', '\0')):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        shutil.rmtree(cls.tmp, ignore_errors=True)

    # ---- helpers on the page

    def by_id(self, id_):
        return self.driver.find_element(By.ID, id_)

    def text_of(self, id_):
        return self.driver.execute_script(f"return document.getElementById('{id_}').textContent")

    def press(self, element):
        """Activates a link or a button with the keyboard alone."""
        element.send_keys(Keys.ENTER)

    def entry(self, label):
        return wait_for(f'the entry {label!r}', lambda: [b for b in self.driver.find_elements(
            By.CSS_SELECTOR, '#entries button.dir') if b.text == label])[0]

    # ---- the steps, in order

    @step
    def test_1_the_account_key_signs_in(self):
        d = self.driver
        d.get(self.url + '/console/')
        key = wait_for('the sign-in form', lambda: self.by_id('account-key').is_displayed() and self.by_id('account-key'))
        key.send_keys('not-a-key', Keys.ENTER)
        wait_for('the refusal', lambda: 'Sign-in refused: unknown account key' in self.by_id('notice').text)
        key.clear()
        key.send_keys(KEY, Keys.ENTER)
        machine = wait_for('the machine in the list', lambda: [a for a in d.find_elements(
            By.CSS_SELECTOR, '#owner-list li.machine a') if a.is_displayed()])[0]
        self.assertTrue(machine.text.startswith('Machine '), machine.text)
        wait_for('the machine online', lambda: '\u00b7 online' in self.text_of('owner-list'))
        self.assertIn('api-default', self.text_of('owner-list'))
        self.assertIn('host offline', self.text_of('owner-list'))
        self.assertNotIn(KEY, d.page_source)
        self.assertNotIn('key', d.current_url)
        cookies = d.get_cookies()
        self.assertTrue(cookies and all(c['httpOnly'] and c['sameSite'] == 'Strict' for c in cookies), cookies)

    @step
    def test_2_browse_to_a_folder(self):
        d = self.driver
        self.press(d.find_element(By.CSS_SELECTOR, '#owner-list li.machine a'))
        wait_for('the machine page', lambda: self.by_id('machine-title').text.startswith('Machine '))
        wait_for('the home folder', lambda: self.by_id('browse-path').get_attribute('value') == self.home)
        self.press(self.entry('projects/'))
        wait_for('the projects folder', lambda: self.by_id('browse-path').get_attribute('value')
                 == os.path.join(self.home, 'projects'))
        # A folder name is text, whatever it holds.
        self.entry(HOSTILE + '/')
        self.assertIsNone(d.execute_script('return window.__pwned'))
        self.assertEqual(d.find_elements(By.CSS_SELECTOR, '#entries img'), [])
        self.press(self.entry('web/'))
        wait_for('the web folder', lambda: self.by_id('browse-path').get_attribute('value') == self.web)
        wait_for('its file', lambda: 'index.html' in self.text_of('entries'))
        self.assertEqual(self.text_of('start-dir'), self.web)
        self.assertLessEqual(d.execute_script('return document.documentElement.scrollWidth'),
                             d.execute_script('return window.innerWidth'), 'the page fits a phone\'s width')
        if ARGS.screenshot:  # the picture of the machine page
            d.set_window_size(900, 1100)
            d.execute_script('window.scrollTo(0, 0)')
            d.save_screenshot(ARGS.screenshot)
            d.set_window_size(412, 915)

    @step
    def test_3_start_a_session_there(self):
        d = self.driver
        Select(self.by_id('start-mode')).select_by_value('full')
        self.by_id('start-group').send_keys('team')
        self.press(self.by_id('start'))
        opened = wait_for('the started session', lambda: [a for a in d.find_elements(
            By.CSS_SELECTOR, '#machine-result a.open-session') if a.is_displayed()], timeout=40)[0]
        self.assertEqual(opened.text, 'Open the session web-default')
        self.assertEqual(d.switch_to.active_element, opened, 'the keyboard is on the new link')
        self.press(opened)
        wait_for('the session page', lambda: self.by_id('title').text == 'web-default')
        wait_for('its host online', lambda: 'Host online' in self.by_id('presence').text)

    @step
    def test_4_an_operation_appears(self):
        code = wait_for('the pairing code', lambda: re.fullmatch(r'\w{10}', self.by_id('code').text)
                        and self.by_id('code').text)
        joined = self.qel(['join', self.url, code])
        self.assertEqual(joined.returncode, 0, joined.stdout)
        ran = self.qel(['bash', 'pwd; echo hello-from-the-machine'])
        self.assertEqual(ran.returncode, 0, ran.stdout)
        self.assertIn(self.web, ran.stdout, 'the session works in the folder chosen on the page')
        wait_for('the operation on the page', lambda: 'hello-from-the-machine' in self.text_of('log'))
        self.assertIn('Bash', self.driver.find_elements(By.CSS_SELECTOR, '#log li.op')[-1].text)

    @step
    def test_5_wake_a_saved_session(self):
        d = self.driver
        self.press(d.find_element(By.CSS_SELECTOR, '#account-bar a'))
        machine = wait_for('the list', lambda: [a for a in d.find_elements(
            By.CSS_SELECTOR, '#owner-list li.machine a') if a.is_displayed()])[0]
        self.press(machine)
        wake = wait_for('the saved session', lambda: [b for b in d.find_elements(By.CSS_SELECTOR, '#saved button')
                                                      if b.get_attribute('aria-label') == 'Wake api-default'])[0]
        self.assertIn(self.api, self.text_of('saved'))
        self.press(wake)
        opened = wait_for('the woken session', lambda: [a for a in d.find_elements(
            By.CSS_SELECTOR, '#machine-result a.open-session') if a.is_displayed()])[0]
        self.press(opened)
        wait_for('its page', lambda: self.by_id('title').text == 'api-default')
        wait_for('its host online', lambda: 'Host online' in self.by_id('presence').text)

    @step
    def test_6_sign_out(self):
        d = self.driver
        self.press(self.by_id('signout'))
        wait_for('the sign-in form again', lambda: self.by_id('account-key').is_displayed())
        self.assertEqual(d.get_cookies(), [])
        d.get(self.url + '/console/#account')
        wait_for('still signed out', lambda: self.by_id('account-key').is_displayed())


if __name__ == '__main__':
    parser = argparse.ArgumentParser()
    parser.add_argument('--bin', required=True, help='the build folder with qel-relayd, qel-host and qel')
    parser.add_argument('--artifacts', required=True, help='where screenshots go when a step fails')
    parser.add_argument('--screenshot', help='also save the machine page to this file')
    ARGS, rest = parser.parse_known_args()
    console_test.ARGS = ARGS  # the shared step helper reads it
    shutil.rmtree(ARGS.artifacts, ignore_errors=True)
    unittest.main(argv=[sys.argv[0]] + rest, failfast=True, verbosity=2)
