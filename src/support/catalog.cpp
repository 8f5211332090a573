/*
 * Holds every user-facing English text with its Chinese, Traditional Chinese, German and Japanese
 * translations in two constant tables. On first use it turns them into a map from English text to
 * a map from language code to translation. build reads the session table first and the check table
 * second, and catalog() keeps the result in a function-local static, so the tables are read once
 * and every caller shares the same map. Callers look a text up by its exact English form and then
 * pick a language code; nothing changes the map after it is built.
 */
#include "support/catalog.h"

namespace qel {
namespace {

// One English text and its translations. Each translation keeps the English
// text's %s/%d/%v verbs in the same order and its leading and trailing spaces
// and newlines: callers translate a format before filling it, and join
// fragments with other text. A fragment ending in "(" opens with a full-width
// bracket in Chinese and Japanese; the caller closes it with an ASCII ")".
struct Row {
  // This is the key callers look up, copied into the map as a std::string. It must match the
  // caller's text byte for byte, so ellipses, middle dots, arrows, spaces and \n are all part of
  // the key.
  const char* english;
  // Stored under the code "zh". Full-width marks such as "：" and "（" may replace the English ":"
  // and "(", because only verbs, commands, flags and edge white space have to survive translation.
  const char* zh;
  // Stored under "zh-TW", the only code with a region part. Callers must use this exact spelling,
  // since the inner map is an ordinary std::map keyed by text.
  const char* zhTW;
  // Stored under "de". Long German texts are split over two adjacent string literals, which the
  // compiler joins into one, so the stored translation has no break between them.
  const char* de;
  // Stored under "ja". Like every field of a row, it must point to a real string, because
  // translations turns each pointer straight into a std::string.
  const char* ja;
};

// Session, terminal, listing and daemon texts.
constexpr Row kSessionRows[] = {
    {"Could not reach the relay to resume: ",
     "无法连接中继以恢复会话: ",
     "無法連線中繼以恢復會話: ",
     "Relay zum Fortsetzen nicht erreichbar: ",
     "再開のためにリレーに接続できませんでした: "},
    {"Saved session %s has expired; starting a new one.",
     "已保存的会话 %s 已失效，将新建会话。",
     "已儲存的會話 %s 已失效，將建立新會話。",
     "Die gespeicherte Sitzung %s ist abgelaufen; es wird eine neue gestartet.",
     "保存済みのセッション %s は無効になったため、新しく開始します。"},
    {"the agent can continue where it left off, no new pairing code needed",
     "agent 可以从中断处继续，无需新的配对码",
     "agent 可以從中斷處繼續，無需新的配對碼",
     "der Agent kann dort weitermachen, wo er aufgehört hat; kein neuer Kopplungscode nötig",
     "エージェントは中断したところから再開できます。新しいペアリングコードは不要です"},
    {"not joined yet; send this to the agent:",
     "尚未加入；请把这段发给 agent：",
     "尚未加入；請把這段傳給 agent：",
     "noch nicht beigetreten; sende dies an den Agenten:",
     "まだ参加していません。エージェントに次を送ってください："},
    {"new session: qel-host -new · end this one: /end",
     "新会话：qel-host -new · 结束本会话：/end",
     "新會話：qel-host -new · 結束本會話：/end",
     "neue Sitzung: qel-host -new · diese beenden: /end",
     "新しいセッション: qel-host -new · このセッションを終了: /end"},
    {"resumed session",
     "已恢复会话",
     "已恢復會話",
     "fortgesetzte Sitzung",
     "再開したセッション"},
    {"new session",
     "新会话",
     "新會話",
     "neue Sitzung",
     "新しいセッション"},
    {"Send this to the agent:",
     "把这段发给 agent：",
     "把這段傳給 agent：",
     "Sende dies an den Agenten:",
     "エージェントに次を送ってください："},
    {"Or with qel installed:",
     "或者在已安装 qel 时：",
     "或者在已安裝 qel 時：",
     "Oder mit installiertem qel:",
     "qel がインストール済みなら："},
    {"[qel-host] the relay refused a new session: %s\n",
     "[qel-host] 中继拒绝了新会话：%s\n",
     "[qel-host] 中繼拒絕了新會話：%s\n",
     "[qel-host] das Relay hat eine neue Sitzung abgelehnt: %s\n",
     "[qel-host] リレーが新しいセッションを拒否しました: %s\n"},
    {"\n[qel-host] detached. The session is kept; run qel-host again to resume it (-new for a new one).",
     "\n[qel-host] 已断开。会话已保留；再次运行 qel-host 即可恢复（-new 新建会话）。",
     "\n[qel-host] 已中斷連接。會話已保留；再次執行 qel-host 即可恢復（-new 建立新會話）。",
     "\n[qel-host] getrennt. Die Sitzung bleibt erhalten; starte qel-host erneut, um sie "
     "fortzusetzen (-new für eine neue).",
     "\n[qel-host] 切断しました。セッションは保持されています。qel-host を再実行すると再開します"
     "（新しいセッションは -new）。"},
    {"\n[qel-host] session ended",
     "\n[qel-host] 会话已结束",
     "\n[qel-host] 會話已結束",
     "\n[qel-host] Sitzung beendet",
     "\n[qel-host] セッションを終了しました"},
    {"Relay unreachable, reconnecting… (",
     "无法连接中继，正在重连…（",
     "無法連線中繼，正在重新連線…（",
     "Relay nicht erreichbar, Verbindung wird neu aufgebaut… (",
     "リレーに接続できません。再接続中…（"},
    {"Reconnected",
     "已重新连接",
     "已重新連線",
     "Wieder verbunden",
     "再接続しました"},
    {"Relay returned ",
     "中继返回 ",
     "中繼回傳 ",
     "Relay antwortete mit ",
     "リレーの応答 "},
    {", reconnecting…",
     "，正在重连…",
     "，正在重新連線…",
     ", Verbindung wird neu aufgebaut…",
     "、再接続中…"},
    {"[qel-host] the session was ended (in the web console, by the agent, or by plan limits). "
     "Run qel-host again for a new one.",
     "[qel-host] 会话已被结束（在网页控制台中、由 agent 或因套餐限制）。再次运行 qel-host 可新建会话。",
     "[qel-host] 會話已被結束（在網頁控制台中、由 agent 或因方案限制）。再次執行 qel-host 可建立新會話。",
     "[qel-host] die Sitzung wurde beendet (in der Webkonsole, vom Agenten oder durch "
     "Tariflimits). Starte qel-host erneut für eine neue.",
     "[qel-host] セッションは終了されました（Web コンソール、エージェント、またはプランの制限による）。"
     "新しいセッションを始めるには qel-host を再実行してください。"},
    {"from the web console",
     "来自网页控制台",
     "來自網頁控制台",
     "aus der Webkonsole",
     "Web コンソールから"},
    {"sent to the agent as a steer",
     "已作为引导发送给 agent",
     "已作為引導傳送給 agent",
     "als Kurskorrektur an den Agenten gesendet",
     "指示としてエージェントに送信しました"},
    {"Interrupted",
     "已中断",
     "已中斷",
     "Unterbrochen",
     "中断しました"},
    {" · told the agent to stop and wait",
     " · 已通知 agent 停下并等待",
     " · 已通知 agent 停下並等待",
     " · der Agent soll anhalten und warten",
     " · エージェントに停止して待機するよう伝えました"},
    {"Not delivered: the agent's message queue is full; try again shortly",
     "未送达：发给 agent 的消息队列已满，请稍后再试",
     "未送達：發給 agent 的訊息佇列已滿，請稍後再試",
     "Nicht zugestellt: die Nachrichtenwarteschlange des Agenten ist voll; bitte gleich noch einmal versuchen",
     "未配信：エージェントへのメッセージキューが満杯です。少し待ってからもう一度お試しください"},
    {"Press ctrl+c again to detach (run qel-host again to resume; /end ends the session)",
     "再按一次 ctrl+c 断开（再次运行 qel-host 可恢复；/end 结束会话）",
     "再按一次 ctrl+c 中斷連接（再次執行 qel-host 可恢復；/end 結束會話）",
     "Drücke ctrl+c erneut zum Trennen (qel-host erneut starten zum Fortsetzen; /end beendet "
     "die Sitzung)",
     "もう一度 ctrl+c で切断します（qel-host を再実行すると再開、/end でセッションを終了）"},
    {"The cloud agent is not connected; your message will be delivered when it returns. On the "
     "agent side send: ",
     "云端 agent 未连接；它回来后会收到你的消息。在 agent 端发送: ",
     "雲端 agent 未連線；它回來後會收到你的訊息。在 agent 端傳送: ",
     "Der Cloud-Agent ist nicht verbunden; deine Nachricht wird zugestellt, sobald er zurück "
     "ist. Sende auf der Agentenseite: ",
     "クラウドのエージェントが接続されていません。戻ったときにメッセージが届きます。エージェント側で"
     "送信: "},
    {"continue ",
     "继续 ",
     "繼續 ",
     "weiter ",
     "続行 "},
    {"usage: /feedback <your request or problem>",
     "用法：/feedback <你的需求或问题>",
     "用法：/feedback <你的需求或問題>",
     "Verwendung: /feedback <dein Anliegen oder Problem>",
     "使い方: /feedback <要望や問題>"},
    {"Thanks, feedback sent. You can follow its status under Feedback in the web console.",
     "谢谢，反馈已发送。可在网页控制台的“反馈”中查看处理状态。",
     "謝謝，意見回饋已送出。可在網頁控制台的「意見回饋」中查看處理狀態。",
     "Danke, Feedback gesendet. Den Stand findest du unter Feedback in der Webkonsole.",
     "ありがとうございます。フィードバックを送信しました。Web コンソールの「フィードバック」で状況を"
     "確認できます。"},
    {"Feedback could not be sent, please try again later.",
     "反馈发送失败，请稍后再试。",
     "意見回饋傳送失敗，請稍後再試。",
     "Feedback konnte nicht gesendet werden, bitte versuche es später erneut.",
     "フィードバックを送信できませんでした。しばらくしてから再度お試しください。"},
    {"Permissions (",
     "权限（",
     "權限（",
     "Berechtigungen (",
     "権限（"},
    {" — or answer in the web console",
     " — 或在网页控制台中回答",
     " — 或在網頁控制台中回答",
     " — oder antworte in der Webkonsole",
     " — または Web コンソールで回答"},
    {"no saved sessions",
     "没有已保存的会话",
     "沒有已儲存的會話",
     "keine gespeicherten Sitzungen",
     "保存済みのセッションはありません"},
    {"no saved sessions in this folder",
     "此目录中没有已保存的会话",
     "此目錄中沒有已儲存的會話",
     "keine gespeicherten Sitzungen in diesem Ordner",
     "このフォルダーに保存済みのセッションはありません"},
    {"(%d session(s) of other folders: qel-host -list -all)\n",
     "（其他目录还有 %d 个会话：qel-host -list -all）\n",
     "（其他目錄還有 %d 個會話：qel-host -list -all）\n",
     "(%d Sitzung(en) in anderen Ordnern: qel-host -list -all)\n",
     "（他のフォルダーに %d 件のセッション: qel-host -list -all）\n"},
    {"[qel-host] -daemon needs your account key: qel-host -daemon -key <key from the web console>",
     "[qel-host] -daemon 需要你的账户密钥：qel-host -daemon -key <网页控制台中的密钥>",
     "[qel-host] -daemon 需要你的帳戶金鑰：qel-host -daemon -key <網頁控制台中的金鑰>",
     "[qel-host] -daemon braucht deinen Kontoschlüssel: qel-host -daemon -key <Schlüssel aus "
     "der Webkonsole>",
     "[qel-host] -daemon にはアカウントキーが必要です: qel-host -daemon -key <Web コンソールのキー>"},
    {"[qel-host] daemon for %s is online: open the web console to browse this machine and start "
     "sessions.\n",
     "[qel-host] %s 的守护进程已上线：打开网页控制台即可浏览这台机器并启动会话。\n",
     "[qel-host] %s 的常駐程式已上線：開啟網頁控制台即可瀏覽這台機器並啟動會話。\n",
     "[qel-host] Daemon für %s ist online: öffne die Webkonsole, um diesen Rechner zu "
     "durchsuchen und Sitzungen zu starten.\n",
     "[qel-host] %s のデーモンがオンラインです。Web コンソールを開くと、このマシンを参照して"
     "セッションを開始できます。\n"},
};

// Update, connection-check and connection-summary texts.
constexpr Row kCheckRows[] = {
    {"qel-host %s is available (you have %s). Update: curl -fsSL %s/install.sh | sh",
     "qel-host %s 已发布（当前为 %s）。更新：curl -fsSL %s/install.sh | sh",
     "qel-host %s 已推出（目前為 %s）。更新：curl -fsSL %s/install.sh | sh",
     "qel-host %s ist verfügbar (du hast %s). Aktualisieren: curl -fsSL %s/install.sh | sh",
     "qel-host %s が利用可能です（現在は %s）。更新: curl -fsSL %s/install.sh | sh"},
    {"Updating qel-host %s → %s …",
     "正在更新 qel-host %s → %s …",
     "正在更新 qel-host %s → %s …",
     "Aktualisiere qel-host %s → %s …",
     "qel-host を更新しています %s → %s …"},
    {"The update could not be verified and was skipped.",
     "无法验证更新，已跳过。",
     "無法驗證更新，已略過。",
     "Das Update konnte nicht überprüft werden und wurde übersprungen.",
     "更新を検証できなかったため、スキップしました。"},
    {"the cloud agent is not connected right now. On the agent side send: ",
     "云端 agent 目前未连接。在 agent 端发送: ",
     "雲端 agent 目前未連線。在 agent 端傳送: ",
     "der Cloud-Agent ist gerade nicht verbunden. Sende auf der Agentenseite: ",
     "クラウドのエージェントは現在接続されていません。エージェント側で送信: "},
    {" (or start a new session: qel-host -new)",
     " （或新建会话：qel-host -new）",
     " （或建立新會話：qel-host -new）",
     " (oder starte eine neue Sitzung: qel-host -new)",
     " （または新しいセッションを開始: qel-host -new）"},
    {"Connected to %s",
     "已连接到 %s",
     "已連線到 %s",
     "Verbunden mit %s",
     "%s に接続しました"},
    {"account: %s",
     "账户：%s",
     "帳戶：%s",
     "Konto: %s",
     "アカウント: %s"},
    {"web console: %s",
     "网页控制台：%s",
     "網頁控制台：%s",
     "Webkonsole: %s",
     "Web コンソール: %s"},
    {"none (started without -key: it will NOT show in your web account)",
     "无（未使用 -key 启动：它不会出现在你的网页账户中）",
     "無（未使用 -key 啟動：它不會出現在你的網頁帳戶中）",
     "keins (ohne -key gestartet: erscheint NICHT in deinem Webkonto)",
     "なし（-key なしで起動: Web アカウントには表示されません）"},
    {"cannot reach the relay: %v",
     "无法连接中继：%v",
     "無法連線中繼：%v",
     "Relay nicht erreichbar: %v",
     "リレーに接続できません: %v"},
    {"relay reachable (HTTP %d, %d ms)",
     "中继可连接（HTTP %d，%d ms）",
     "中繼可連線（HTTP %d，%d ms）",
     "Relay erreichbar (HTTP %d, %d ms)",
     "リレーに接続できます（HTTP %d、%d ms）"},
    {"latest qel-host version: %s (yours: %s)",
     "qel-host 最新版本：%s（你的：%s）",
     "qel-host 最新版本：%s（你的：%s）",
     "neueste qel-host-Version: %s (deine: %s)",
     "qel-host の最新バージョン: %s（お使いのバージョン: %s）"},
    {"no account key: sessions will not appear in a web account (use -key <key from the web "
     "console>)",
     "没有账户密钥：会话不会出现在网页账户中（使用 -key <网页控制台中的密钥>）",
     "沒有帳戶金鑰：會話不會出現在網頁帳戶中（使用 -key <網頁控制台中的金鑰>）",
     "kein Kontoschlüssel: Sitzungen erscheinen in keinem Webkonto (nutze -key <Schlüssel aus "
     "der Webkonsole>)",
     "アカウントキーがありません: セッションは Web アカウントに表示されません（-key <Web "
     "コンソールのキー> を使用）"},
    {"could not check the key: %v",
     "无法检查密钥：%v",
     "無法檢查金鑰：%v",
     "Schlüssel konnte nicht geprüft werden: %v",
     "キーを確認できませんでした: %v"},
    {"account key accepted: %s",
     "账户密钥有效：%s",
     "帳戶金鑰有效：%s",
     "Kontoschlüssel akzeptiert: %s",
     "アカウントキーが承認されました: %s"},
    {"account key rejected: %s",
     "账户密钥被拒绝：%s",
     "帳戶金鑰被拒絕：%s",
     "Kontoschlüssel abgelehnt: %s",
     "アカウントキーが拒否されました: %s"},
    {"Updated; restarting.",
     "已更新，正在重启。",
     "已更新，正在重新啟動。",
     "Aktualisiert; starte neu.",
     "更新しました。再起動します。"},
};

// Copies the four translation pointers of one row into a new inner map. The English text is not
// part of this map; build uses it as the outer key.
std::map<std::string, std::string> translations(const Row& row) {
  // The language codes are fixed here, so every entry carries exactly these four codes, and
  // std::map keeps them sorted as de, ja, zh, zh-TW.
  return {{"zh", row.zh}, {"zh-TW", row.zhTW}, {"de", row.de}, {"ja", row.ja}};
}

// Called only from catalog()'s static initialiser. It returns the local map by value, which is
// moved or elided into that static.
Catalog build() {
  Catalog cat;
  // emplace does nothing when the key is already present, so if a text appeared twice in the
  // session table, its first row would be kept; the check table below works the other way round.
  for (const Row& row : kSessionRows) cat.emplace(row.english, translations(row));
  // The later texts are copied in one by one; one that repeats an earlier
  // English text replaces its row.
  for (const Row& row : kCheckRows) cat.insert_or_assign(row.english, translations(row));
  return cat;
}

}  // namespace

// Returns the single shared map. A function-local static is initialised on the first call, and C++
// makes concurrent first calls wait for that one initialisation, so build never runs twice.
const Catalog& catalog() {
  static const Catalog cat = build();
  // The reference stays valid until the program exits. The map is const, so callers read it with
  // find or at and cannot change it.
  return cat;
}

}  // namespace qel
