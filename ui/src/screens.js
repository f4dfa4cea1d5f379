// The screens the app shell shows, by view, with the welcome screen and the migration view that it
// lays over them.
import Account from "./account/Account.jsx";
import WelcomeScreen from "./account/Welcome.jsx";
import Library from "./library/Library.jsx";
import Migration from "./migration/MigrationView.jsx";
import Settings from "./settings/Settings.jsx";
import Store from "./store/Store.jsx";

export const screens = { store: Store, library: Library, account: Account, settings: Settings };
export const Welcome = WelcomeScreen;
export const MigrationView = Migration;
