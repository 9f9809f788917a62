// The start page: the mark and "loading" until the program moves the window on.
import { localize } from "./app.js";

localize();
