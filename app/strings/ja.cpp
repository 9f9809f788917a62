/*
 * Holds the Japanese wording, the counterpart of the English table and chosen in its place by the
 * language flag. Callers pass the same values whichever language is in force, so each sentence
 * must take its "{}" marks in the same order as the English one, even where the grammar would
 * prefer another. Figures inside the sentences, such as the 30 days that unsent audio is kept, are
 * plain text and have to be changed in both tables.
 */
#include "app/strings/strings.hpp"

namespace vornu::strings {

// The table is never changed after it is built, so threads may read it at the same time without a
// lock.
const Table& japanese() {
  // The views point at string literals, which outlive every caller. Field order follows Table here
  // too.
  static const Table t{
      .signed_out_unsent = "ログアウトしました。未送信の録音が {} 件あります。「録音の一覧」で、ログインして送るか、消すかを選べます。",
      .uploads_completed = "録音 {} 件の送信が終わりました。",
      .uploads_resumed = "前回送り切れなかった録音が {} 件あります。送信を再開しました。",
      .uploads_failed = "送れなかった録音が {} 件あります。音声は録音した日から 30 日間この PC に残ります。「録音の一覧」で確認できます。",
      .recording_processed = "録音の処理が終わりました。",
      .installing_update = "新しいバージョンを入れます。Vornu は自動で再起動します。",
      .start_refused_update = "このバージョンでは録音を始められません。Vornu を更新してください。",
      .start_refused_signed_out = "ログインしていません。",
      .start_refused_consent = "録音の説明を確認してください。",
      .start_refused_meeting = "会議の指定が正しくありません。",
      .new_note = "新しいメモ",
      .notice_mic_blocked = "Windows の設定でマイクが止められています。相手の声 (システム音声) だけ録ります。設定 → プライバシーとセキュリティ → マイク で「デスクトップ アプリがマイクにアクセスできるようにする」をオンにすると、自分の声も入ります。",
      .notice_mic_missing = "マイクが見つからないので、相手の声 (システム音声) だけ録ります。マイクやヘッドセットを繋いでから始めると自分の声も入ります。",
      .notice_system_audio_unavailable = "システム音声が取れません。マイクだけで続けます。",
      .notice_upload_failing = "送信に失敗しています。録音は続いていて、原本はこの PC に残ります。送信は自動で再開します。",
      .notice_upload_signed_out = "ログアウト状態です。録音は続いています。ログインし直すと送信が再開します。",
      .notice_server_refused = "サーバーが録音を受け付けていません ({})。録音は続いていて、原本はこの PC に残ります。",
      .notice_chunks_replaced = "読めなかった音声が {} か所あり、無音に置き換えました (1 か所あたり約 30 秒)。",
      .notice_system_audio_lost = "システム音声が取れなくなりました。マイクだけで録音を続けます。",
      .notice_mic_lost = "マイクが取れなくなりました。相手の声だけで録音を続けます。",
      .notice_disk_failed = "ディスクに書けなくなったので、録音を止めました ({})。書き終えた分は送信します。",
      .tray_not_recording = "録音していません",
      .tray_recording = "録音中",
      .tray_uploading = "送信中 {}/{}",
      .tray_processing = "サーバーで処理中",
      .tray_sending_resumed = "{} の録音を送信中…{}",
      .tray_start = "録音を開始",
      .tray_stop = "録音を停止",
      .tray_open = "Vornu を開く",
      .tray_new_note = "新しいメモ",
      .tray_recordings = "録音の一覧",
      .tray_settings = "設定",
      .tray_check_updates = "アップデートを確認…",
      .tray_dump_speaker_tags = "会議アプリの UI オートメーションのツリーを書き出す (デバッグ)",
      .tray_quit = "Vornu を終了",
      .tray_no_more_meetings = "今日の予定はありません",
      .menu_view = "表示",
      .menu_reload = "再読み込み",
      .menu_account = "アカウント",
      .menu_sign_in = "ブラウザでログイン",
      .untitled_note = "無題のメモ",
      .tray_update_failed = "更新を確認できませんでした。ログインとネットワークを確かめてください。",
      .tray_up_to_date = "Vornu は最新です。",
      .tray_update_ready = "新しいバージョンを用意しました。録音と送信が終わったら入れます。",
      .tour_window_title = "デモ会議",
  };
  return t;
}

}  // namespace vornu::strings
