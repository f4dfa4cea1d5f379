// The screens the app shell shows, by view. A screen that is not built yet is left out of the
// table (its view then shows nothing).
import Account from "./account/Account.jsx";
import WelcomeScreen from "./account/Welcome.jsx";

export const screens = { account: Account };
export const Welcome = WelcomeScreen;
export const MigrationView = null;
