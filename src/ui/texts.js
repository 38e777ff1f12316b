// The page's own texts and tables: what the controller writes, together for review.

export const FALLBACK_NEWS = [
  {
    id: "local-1",
    title: "DV Rodu Vudivi: новый лаунчер",
    subtitle: "Подписанные манифесты и инкрементальные обновления: скачиваются только изменённые файлы.",
    category: "ЛАУНЧЕР",
    badge: "НОВОЕ",
    date: "2027",
    image: "",
    body:
      "DV Rodu Vudivi устанавливает и обновляет DV Varer.\n\n" +
      "Каждый выпуск подписан ключом Ed25519, и лаунчер принимает только манифесты с верной подписью. " +
      "Обновления инкрементальные: загружаются лишь недостающие и повреждённые файлы, а прерванная загрузка продолжается с того же места.\n\n" +
      "Проверка целостности сверяет каждый файл по SHA-256 и восстанавливает повреждённые.",
  },
  {
    id: "local-2",
    title: "Боевые облики",
    subtitle: "Собирайте облики бойцов: броня, знамёна и эффекты, которые не влияют на баланс.",
    category: "КОСМЕТИКА",
    badge: "ОБЛИКИ",
    date: "2027",
    image: "",
    body:
      "Облики меняют вид бойца, его брони и знамени отряда.\n\n" +
      "Все облики чисто косметические: они не дают преимуществ в бою. Открывайте их за задания сезона и делитесь сборками с отрядом.",
  },
  {
    id: "local-3",
    title: "Сезонное событие «Пепельная луна»",
    subtitle: "Ночные сражения под пепельной луной, особые задания и награды сезона.",
    category: "СОБЫТИЕ",
    badge: "СЕЗОН",
    date: "2027",
    image: "",
    body:
      "Когда над долиной восходит пепельная луна, карты погружаются в ночь.\n\n" +
      "На время события доступны особые задания, а за их выполнение — награды сезона и памятный облик.",
  },
];

// The Russian texts the controller writes, together for review.
export const T = {
  defaultVersion: "1.0.0",
  serverOnline: "Сервер онлайн · ",
  serverOnlineUnit: " мс",
  serverOffline: "Сервер оффлайн",
  guestAvatar: "?",
  guestName: "Войти в аккаунт",
  guestBadge: "Drevanta ID",
  emptyNameAvatar: "K",
  defaultBadge: "ЗБТ 2027",
  channelBeta: "БЕТА-КАНАЛ",
  channelMain: "ОСНОВНОЙ КЛИЕНТ",
  notInstalled: "Не установлена",
  dash: "—",
  selfUpdPrefix: "Доступна новая версия DV Rodu Vudivi v",
  diskFree: "Свободно: ",
  phaseDefault: "Готово",
  delta: "Дельта: ",
  newsBadge: "НОВОСТЬ",
  newsKicker: "НОВОСТИ DV VARER",
  checkStarted: "Проверка обновлений запущена...",
  checkFailed: "Проверка не удалась",
  installFailed: "Ошибка запуска установки",
  playFailed: "Не удалось запустить игру",
  repairStarted: "Запущена проверка целостности (SHA-256)",
  repairFailed: "Не удалось запустить проверку",
  cancelled: "Загрузка отменена",
  selfUpdateFailed: "Ошибка самообновления",
  folderChanged: "Папка установки обновлена",
  settingsSaved: "Настройки сохранены",
  settingsFailed: "Ошибка сохранения",
  shortcutsCreated: "Ярлыки созданы на Рабочем столе и в меню «Пуск»",
  shortcutsFailed: "Ошибка создания ярлыков",
  cacheCleaned: "Кэш клиента очищен",
  uninstalled: "DV Varer удалена с компьютера",
  uninstallFailed: "Ошибка удаления",
  welcome: "Добро пожаловать, ",
  welcomeDefault: "Командир",
  loginFailed: "Ошибка входа",
  loggedOut: "Вы вышли из аккаунта",
  folderPrompt: "Укажите папку установки DV Varer:",
  folderToast: "Папка: ",
  loginUserMissing: "Введите позывной (логин)",
  loginPassMissing: "Введите пароль",
  launcherLost: "Нет связи с лаунчером",
  launcherUpdated: "DV Rodu Vudivi обновлён",
  launcherUpdatedTo: "DV Rodu Vudivi обновлён до v",
  ellipsis: "…",
};

// Caption, enabled state and click of the main action button, by progress state.
export const CTA = {
  checking: { label: "ПРОВЕРКА...", enabled: false },
  auth_required: { label: "ВОЙТИ (ЗБТ)", enabled: true, action: "auth" },
  not_installed: { label: "УСТАНОВИТЬ", enabled: true, action: "install" },
  update_available: { label: "ОБНОВИТЬ", enabled: true, action: "install" },
  downloading: { label: "ЗАГРУЗКА", enabled: false }, // the percentage is added
  verifying: { label: "ПРОВЕРКА SHA-256", enabled: false },
  applying: { label: "УСТАНОВКА...", enabled: false },
  self_updating: { label: "ОБНОВЛЕНИЕ...", enabled: false },
  paused: { label: "ПРОДОЛЖИТЬ", enabled: true, action: "install" },
  running: { label: "В ИГРЕ", enabled: false, playing: true },
  ready: { label: "ИГРАТЬ", enabled: true, action: "play" },
  error: { label: "ПОВТОРИТЬ", enabled: true, action: "check" },
};
export const CTA_OTHER = { label: "ПРОВЕРКА...", enabled: false };

