<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE">
<context>
    <name>OnTimeInputQuery</name>
    <message>
        <source>Year</source>
        <translation>Jahr</translation>
    </message>
    <message>
        <source>Month</source>
        <translation>Monat</translation>
    </message>
    <message>
        <source>Day</source>
        <translation>Tag</translation>
    </message>
    <message>
        <source>DayOfWeek</source>
        <translation>Wochentag</translation>
    </message>
    <message>
        <source>Hours</source>
        <translation>Stunden</translation>
    </message>
    <message>
        <source>Mins</source>
        <translation>Minuten</translation>
    </message>
    <message>
        <source>Secs</source>
        <translation>Sekunden</translation>
    </message>
    <message>
        <source>%1 Date:</source>
        <translation>%1, Datum:</translation>
    </message>
    <message>
        <source>%1 Time:</source>
        <translation>%1, Uhrzeit:</translation>
    </message>
    <message>
        <source>Select Date and Time Inclusion Mask:</source>
        <translation>Zu vergleichende Teile von Datum und Uhrzeit:</translation>
    </message>
    <message>
        <source>Checked: the start must match the %1; clear: any %1 (shown as **)</source>
        <translation>Angekreuzt: der Start muss in „%1“ übereinstimmen; leer: beliebig (als ** gezeigt)</translation>
    </message>
    <message>
        <source>Seconds online before the connection is hung up; 0: no limit</source>
        <translation>Sekunden online, bevor die Verbindung getrennt wird; 0: unbegrenzt</translation>
    </message>
</context>
<context>
    <name>QObject</name>
    <message>
        <source>&amp;OK</source>
        <translation>&amp;OK</translation>
    </message>
    <message>
        <source>&amp;Cancel</source>
        <translation>&amp;Abbrechen</translation>
    </message>
</context>
<context>
    <name>TAboutBox</name>
    <message>
        <source>About</source>
        <translation>Über Dialvane</translation>
    </message>
    <message>
        <source>&lt;h2&gt;Dialvane&lt;/h2&gt;&lt;p&gt;Version %1&lt;/p&gt;</source>
        <translation>&lt;h2&gt;Dialvane&lt;/h2&gt;&lt;p&gt;Version %1&lt;/p&gt;</translation>
    </message>
    <message>
        <source>&lt;p&gt;Managed dial-up connections over pppd,&lt;br&gt;with a small FTP server for one user.&lt;/p&gt;</source>
        <translation>&lt;p&gt;Verwaltete Wählverbindungen über pppd,&lt;br&gt;mit einem kleinen FTP-Server für einen Benutzer.&lt;/p&gt;</translation>
    </message>
    <message>
        <source>&lt;p&gt;Licence: %1&lt;/p&gt;</source>
        <translation>&lt;p&gt;Lizenz: %1&lt;/p&gt;</translation>
    </message>
    <message>
        <source>&lt;p&gt;Home page: %1&lt;/p&gt;</source>
        <translation>&lt;p&gt;Homepage: %1&lt;/p&gt;</translation>
    </message>
    <message>
        <source>&lt;p&gt;Please report problems at&lt;br&gt;%1&lt;/p&gt;</source>
        <translation>&lt;p&gt;Bitte melden Sie Probleme unter&lt;br&gt;%1&lt;/p&gt;</translation>
    </message>
    <message>
        <source>&lt;p&gt;Please report problems to the people who gave you this copy.&lt;/p&gt;</source>
        <translation>&lt;p&gt;Bitte melden Sie Probleme denen, von denen Sie dieses Programm haben.&lt;/p&gt;</translation>
    </message>
    <message>
        <source>&amp;OK</source>
        <translation>&amp;OK</translation>
    </message>
</context>
<context>
    <name>TEntryCfgForm</name>
    <message>
        <source> General </source>
        <translation> Allgemein </translation>
    </message>
    <message>
        <source>Now:</source>
        <translation>Jetzt:</translation>
    </message>
    <message>
        <source>Total:</source>
        <translation>Gesamt:</translation>
    </message>
    <message>
        <source> Current </source>
        <translation> Aktuell </translation>
    </message>
    <message>
        <source>Day:</source>
        <translation>Tag:</translation>
    </message>
    <message>
        <source>Week:</source>
        <translation>Woche:</translation>
    </message>
    <message>
        <source>Month:</source>
        <translation>Monat:</translation>
    </message>
    <message>
        <source> Previous </source>
        <translation> Vorherige </translation>
    </message>
    <message>
        <source>&quot;%1&quot; cannot be dialled: a phone number holds only digits, blanks, the signs + * # , ; ( ) - and the letters W, P and T, not &quot;%2&quot;.</source>
        <translation>„%1“ kann nicht gewählt werden: Eine Telefonnummer enthält nur Ziffern, Leerzeichen, die Zeichen + * # , ; ( ) - und die Buchstaben W, P und T, nicht „%2“.</translation>
    </message>
    <message>
        <source>A description needs a phone number. An empty number dials the connection&apos;s own number, which is described as &quot;Entry default&quot;.</source>
        <translation>Eine Beschreibung braucht eine Telefonnummer. Eine leere Nummer wählt die eigene Nummer der Verbindung; sie wird als „Entry default“ beschrieben.</translation>
    </message>
    <message>
        <source>Dial</source>
        <translation>Wählen</translation>
    </message>
    <message>
        <source>Events</source>
        <translation>Ereignisse</translation>
    </message>
    <message>
        <source>Stats</source>
        <translation>Statistik</translation>
    </message>
    <message>
        <source>History</source>
        <translation>Verlauf</translation>
    </message>
    <message>
        <source>Lau&amp;nch on Program StartUp</source>
        <translation>Beim Program&amp;mstart verbinden</translation>
    </message>
    <message>
        <source>Start this connection when Dialvane starts</source>
        <translation>Diese Verbindung beim Start von Dialvane herstellen</translation>
    </message>
    <message>
        <source>&amp;Ok</source>
        <translation>&amp;OK</translation>
    </message>
    <message>
        <source>&amp;Cancel</source>
        <translation>&amp;Abbrechen</translation>
    </message>
    <message>
        <source>Additional Properties</source>
        <translation>Weitere Eigenschaften</translation>
    </message>
    <message>
        <source>&amp;Inactivity Holder</source>
        <translation>Verbindung &amp;wach halten</translation>
    </message>
    <message>
        <source>Keeps the link busy while online: pings the server now and then, so an idle line is not hung up</source>
        <translation>Hält die Verbindung in Betrieb: sendet ab und zu einen Ping an den Server, damit eine ruhende Leitung nicht getrennt wird</translation>
    </message>
    <message>
        <source> Login </source>
        <translation> Anmeldung </translation>
    </message>
    <message>
        <source>Automatic Login</source>
        <translation>Automatische Anmeldung</translation>
    </message>
    <message>
        <source>Manual Login</source>
        <translation>Manuelle Anmeldung</translation>
    </message>
    <message>
        <source>Start time-out: seconds to wait before each dial; 0: dial at once</source>
        <translation>Startverzögerung: Sekunden Wartezeit vor jedem Wählen; 0: sofort wählen</translation>
    </message>
    <message>
        <source>Stop time-out: longest time online in seconds, then the connection is hung up; 0: no limit</source>
        <translation>Stoppzeit: längste Onlinezeit in Sekunden, danach wird die Verbindung getrennt; 0: unbegrenzt</translation>
    </message>
    <message>
        <source>Try: the most dials one start may make; 0: no limit</source>
        <translation>Versuche: höchstens so oft wird bei einem Start gewählt; 0: unbegrenzt</translation>
    </message>
    <message>
        <source>Manual Login asks for the user name and password at each start</source>
        <translation>Bei manueller Anmeldung werden Benutzername und Passwort bei jedem Start abgefragt</translation>
    </message>
    <message>
        <source>Start/Stop
Ti&amp;meOut::</source>
        <translation>Start-/Stopp-
&amp;Zeitlimit:</translation>
    </message>
    <message>
        <source>Seconds before each dial / longest time online (0: none)</source>
        <translation>Sekunden vor jedem Wählen / längste Onlinezeit (0: keine)</translation>
    </message>
    <message>
        <source>&amp;Try:</source>
        <translation>&amp;Versuche:</translation>
    </message>
    <message>
        <source>&amp;User Name:</source>
        <translation>&amp;Benutzername:</translation>
    </message>
    <message>
        <source>&amp;Password:</source>
        <translation>&amp;Passwort:</translation>
    </message>
    <message>
        <source>&amp;Login Type:</source>
        <translation>A&amp;nmeldung:</translation>
    </message>
    <message>
        <source> Phone List </source>
        <translation> Telefonnummern </translation>
    </message>
    <message>
        <source>Phone number</source>
        <translation>Telefonnummer</translation>
    </message>
    <message>
        <source>Description</source>
        <translation>Beschreibung</translation>
    </message>
    <message>
        <source>This connection has no phone number: the list is not used.</source>
        <translation>Diese Verbindung hat keine Telefonnummer: Die Liste wird nicht verwendet.</translation>
    </message>
    <message>
        <source>&amp;Add</source>
        <translation>&amp;Hinzufügen</translation>
    </message>
    <message>
        <source>&amp;Edit</source>
        <translation>Bearbei&amp;ten</translation>
    </message>
    <message>
        <source>&amp;Delete</source>
        <translation>&amp;Löschen</translation>
    </message>
    <message>
        <source>Choose the sound file</source>
        <translation>Klangdatei wählen</translation>
    </message>
    <message>
        <source>Choose the program or file</source>
        <translation>Programm oder Datei wählen</translation>
    </message>
    <message>
        <source>Sound files (*.wav *.ogg *.oga *.flac);;Wave files (*.wav);;All files (*)</source>
        <translation>Klangdateien (*.wav *.ogg *.oga *.flac);;Wave-Dateien (*.wav);;Alle Dateien (*)</translation>
    </message>
    <message>
        <source>Executable files (*)</source>
        <translation>Ausführbare Dateien (*)</translation>
    </message>
    <message>
        <source>Select Sound</source>
        <translation>Klang auswählen</translation>
    </message>
    <message>
        <source>Select Executable</source>
        <translation>Programm auswählen</translation>
    </message>
    <message>
        <source> On Connect </source>
        <translation> Beim Verbinden </translation>
    </message>
    <message>
        <source> On DisConnect </source>
        <translation> Beim Trennen </translation>
    </message>
    <message>
        <source>&amp;Sound:</source>
        <translation>&amp;Klang:</translation>
    </message>
    <message>
        <source>E&amp;xecute:</source>
        <translation>&amp;Programm:</translation>
    </message>
    <message>
        <source>So&amp;und:</source>
        <translation>Kla&amp;ng:</translation>
    </message>
    <message>
        <source>Execu&amp;te:</source>
        <translation>Pro&amp;gramm:</translation>
    </message>
    <message>
        <source> Time Scheduler </source>
        <translation> Zeitplan </translation>
    </message>
    <message>
        <source>Start Time</source>
        <translation>Startzeit</translation>
    </message>
    <message>
        <source>Stop TimeOut, secs</source>
        <translation>Stoppzeit, Sek.</translation>
    </message>
    <message>
        <source> Online Time Statistics </source>
        <translation> Statistik der Onlinezeit </translation>
    </message>
    <message>
        <source>Days.hours:minutes:seconds (%1.hh:mm:ss)</source>
        <translation>Tage.Stunden:Minuten:Sekunden (%1.hh:mm:ss)</translation>
    </message>
    <message>
        <source>Hours:minutes:seconds of the day (hh:mm:ss)</source>
        <translation>Stunden:Minuten:Sekunden des Tages (hh:mm:ss)</translation>
    </message>
    <message>
        <source>&amp;Enable Statistics</source>
        <translation>Statistik &amp;einschalten</translation>
    </message>
    <message>
        <source>C&amp;lear</source>
        <translation>&amp;Löschen</translation>
    </message>
    <message>
        <source> Last 31 Days </source>
        <translation> Letzte 31 Tage </translation>
    </message>
    <message>
        <source> Last 12 Months </source>
        <translation> Letzte 12 Monate </translation>
    </message>
    <message>
        <source>Stored values that are not whole numbers are shown as 0 (OK stores them so): </source>
        <translation>Gespeicherte Werte, die keine ganzen Zahlen sind, werden als 0 gezeigt (OK speichert sie so): </translation>
    </message>
    <message>
        <source>Total: %1 h</source>
        <translation>Gesamt: %1 h</translation>
    </message>
    <message>
        <source>Confirmation</source>
        <translation>Bestätigung</translation>
    </message>
    <message>
        <source>Clear Statistics?</source>
        <translation>Statistik löschen?</translation>
    </message>
    <message>
        <source>Add</source>
        <translation>Hinzufügen</translation>
    </message>
    <message>
        <source>Enter phone number:</source>
        <translation>Telefonnummer eingeben:</translation>
    </message>
    <message>
        <source>Enter Description:</source>
        <translation>Beschreibung eingeben:</translation>
    </message>
    <message>
        <source>Enter Start</source>
        <translation>Start</translation>
    </message>
    <message>
        <source>Stop TimeOut, secs:</source>
        <translation>Stoppzeit, Sekunden:</translation>
    </message>
    <message>
        <source>Edit</source>
        <translation>Bearbeiten</translation>
    </message>
    <message>
        <source>Change phone number:</source>
        <translation>Telefonnummer ändern:</translation>
    </message>
    <message>
        <source>Change Description:</source>
        <translation>Beschreibung ändern:</translation>
    </message>
    <message>
        <source>Change Start</source>
        <translation>Start</translation>
    </message>
    <message>
        <source>Delete phone number?
Ph: %1
Ds: %2</source>
        <translation>Telefonnummer löschen?
Nr.: %1
Beschr.: %2</translation>
    </message>
    <message>
        <source>Delete OnTime event?
Tm: %1
To: %2</source>
        <translation>Zeitplan-Eintrag löschen?
Zeit: %1
Stopp: %2</translation>
    </message>
</context>
<context>
    <name>THelpWindow</name>
    <message>
        <source>Dialvane Help</source>
        <translation>Dialvane-Hilfe</translation>
    </message>
    <message>
        <source>Dialvane Help - %1</source>
        <translation>Dialvane-Hilfe – %1</translation>
    </message>
    <message>
        <source>Help</source>
        <translation>Hilfe</translation>
    </message>
    <message>
        <source>Back</source>
        <translation>Zurück</translation>
    </message>
    <message>
        <source>Forward</source>
        <translation>Vor</translation>
    </message>
    <message>
        <source>Contents</source>
        <translation>Inhalt</translation>
    </message>
    <message>
        <source> Find: </source>
        <translation> Suchen: </translation>
    </message>
</context>
<context>
    <name>TMainForm</name>
    <message>
        <source>FTP log not written</source>
        <translation>FTP-Protokoll nicht geschrieben</translation>
    </message>
    <message>
        <source>FTP server started</source>
        <translation>FTP-Server gestartet</translation>
    </message>
    <message>
        <source>FTP server not started</source>
        <translation>FTP-Server nicht gestartet</translation>
    </message>
    <message>
        <source>Tarnwick ShutDown in Progress</source>
        <translation>Tarnwick wird beendet</translation>
    </message>
    <message>
        <source>&amp;Start Connection</source>
        <translation>Verbindung &amp;starten</translation>
    </message>
    <message>
        <source>&amp;Create Connection</source>
        <translation>Verbindung &amp;anlegen</translation>
    </message>
    <message>
        <source>&amp;Delete Connection</source>
        <translation>Verbindung &amp;löschen</translation>
    </message>
    <message>
        <source>&amp;Rename Connection</source>
        <translation>Verbindung &amp;umbenennen</translation>
    </message>
    <message>
        <source>&amp;Properties</source>
        <translation>&amp;Eigenschaften</translation>
    </message>
    <message>
        <source>&amp;Additional Properties</source>
        <translation>&amp;Weitere Eigenschaften</translation>
    </message>
    <message>
        <source>S&amp;tatistics</source>
        <translation>S&amp;tatistik</translation>
    </message>
    <message>
        <source>E&amp;xit</source>
        <translation>&amp;Beenden</translation>
    </message>
    <message>
        <source>Exit</source>
        <translation>Beenden</translation>
    </message>
    <message>
        <source>&amp;Hide</source>
        <translation>&amp;Ausblenden</translation>
    </message>
    <message>
        <source>ToolBar</source>
        <translation>Werkzeugleiste</translation>
    </message>
    <message>
        <source>Entry name</source>
        <translation>Verbindung</translation>
    </message>
    <message>
        <source>Status</source>
        <translation>Status</translation>
    </message>
    <message>
        <source>Phone #</source>
        <translation>Rufnummer</translation>
    </message>
    <message>
        <source>Breaks/Attempts</source>
        <translation>Abbrüche/Versuche</translation>
    </message>
    <message>
        <source>Last error</source>
        <translation>Letzter Fehler</translation>
    </message>
    <message>
        <source>Client IP</source>
        <translation>Eigene IP</translation>
    </message>
    <message>
        <source>Server IP</source>
        <translation>Server-IP</translation>
    </message>
    <message>
        <source>Device name</source>
        <translation>Gerät</translation>
    </message>
    <message>
        <source>Ftp Server Log</source>
        <translation>FTP-Server-Protokoll</translation>
    </message>
    <message>
        <source>&amp;File</source>
        <translation>&amp;Datei</translation>
    </message>
    <message>
        <source>&amp;Options</source>
        <translation>&amp;Optionen</translation>
    </message>
    <message>
        <source>&amp;AutoRun on StartUp</source>
        <translation>Bei der &amp;Anmeldung starten</translation>
    </message>
    <message>
        <source>&amp;Run on Background</source>
        <translation>Im &amp;Hintergrund ausführen</translation>
    </message>
    <message>
        <source>&amp;View</source>
        <translation>A&amp;nsicht</translation>
    </message>
    <message>
        <source>&amp;Large Icons</source>
        <translation>&amp;Große Symbole</translation>
    </message>
    <message>
        <source>S&amp;mall Icons</source>
        <translation>&amp;Kleine Symbole</translation>
    </message>
    <message>
        <source>L&amp;ist</source>
        <translation>&amp;Liste</translation>
    </message>
    <message>
        <source>&amp;Details</source>
        <translation>&amp;Details</translation>
    </message>
    <message>
        <source>Waiting</source>
        <translation>Wartet</translation>
    </message>
    <message>
        <source>Entry default</source>
        <translation>Eigene Nummer</translation>
    </message>
    <message>
        <source>Error</source>
        <translation>Fehler</translation>
    </message>
    <message>
        <source>Redialing %1</source>
        <translation>%1 wird neu gewählt</translation>
    </message>
    <message>
        <source>Attempt %1.</source>
        <translation>Versuch %1.</translation>
    </message>
    <message>
        <source>Attempt %1, number %2.</source>
        <translation>Versuch %1, Nummer %2.</translation>
    </message>
    <message>
        <source>%1 connected</source>
        <translation>%1 verbunden</translation>
    </message>
    <message>
        <source>IP address %1</source>
        <translation>IP-Adresse %1</translation>
    </message>
    <message>
        <source>Online for %1.</source>
        <translation>%1 online.</translation>
    </message>
    <message>
        <source>%1 disconnected</source>
        <translation>%1 getrennt</translation>
    </message>
    <message>
        <source>%1 dropped</source>
        <translation>%1 abgebrochen</translation>
    </message>
    <message>
        <source>OnLine</source>
        <translation>Online</translation>
    </message>
    <message>
        <source>&lt;b&gt;This user cannot dial yet.&lt;/b&gt; %1 &lt;a href=&quot;errors.html&quot;&gt;Help&lt;/a&gt;</source>
        <translation>&lt;b&gt;Dieser Benutzer kann noch nicht wählen.&lt;/b&gt; %1 &lt;a href=&quot;errors.html&quot;&gt;Hilfe&lt;/a&gt;</translation>
    </message>
    <message>
        <source>%1: dialing stopped</source>
        <translation>%1: Wählen beendet</translation>
    </message>
    <message>
        <source> Dialing again cannot help, so Dialvane does not.</source>
        <translation> Erneutes Wählen hilft nicht, daher wählt Dialvane nicht neu.</translation>
    </message>
    <message>
        <source>%1: dialing failed</source>
        <translation>%1: Wählen fehlgeschlagen</translation>
    </message>
    <message>
        <source>Login to %1</source>
        <translation>Anmeldung bei %1</translation>
    </message>
    <message>
        <source>User Name:</source>
        <translation>Benutzername:</translation>
    </message>
    <message>
        <source>Password:</source>
        <translation>Passwort:</translation>
    </message>
    <message>
        <source>Error: </source>
        <translation>Fehler: </translation>
    </message>
    <message>
        <source>Phone: </source>
        <translation>Rufnummer: </translation>
    </message>
    <message>
        <source>B/A: </source>
        <translation>A/V: </translation>
    </message>
    <message>
        <source>&amp;Stop Connection</source>
        <translation>Verbindung t&amp;rennen</translation>
    </message>
    <message>
        <source>Exit %1?</source>
        <translation>%1 beenden?</translation>
    </message>
    <message>
        <source>&amp;Show</source>
        <translation>&amp;Anzeigen</translation>
    </message>
    <message>
        <source>%1: online %2</source>
        <translation>%1: online %2</translation>
    </message>
    <message>
        <source>%1: stopped by error %2</source>
        <translation>%1: durch Fehler beendet %2</translation>
    </message>
    <message>
        <source>%1: dialing</source>
        <translation>%1: wählt</translation>
    </message>
    <message>
        <source>&amp;New Connection...</source>
        <translation>&amp;Neue Verbindung …</translation>
    </message>
    <message>
        <source>&amp;Settings...</source>
        <translation>Ein&amp;stellungen …</translation>
    </message>
    <message>
        <source>The FTP server and the connections&apos; backend</source>
        <translation>Der FTP-Server und das Backend der Verbindungen</translation>
    </message>
    <message>
        <source>&amp;Dial-Up Server</source>
        <translation>&amp;Einwahlserver</translation>
    </message>
    <message>
        <source>&amp;Ftp Server</source>
        <translation>&amp;FTP-Server</translation>
    </message>
    <message>
        <source>&amp;Contents</source>
        <translation>&amp;Inhalt</translation>
    </message>
    <message>
        <source>&amp;Help</source>
        <translation>&amp;Hilfe</translation>
    </message>
    <message>
        <source>&amp;About</source>
        <translation>Ü&amp;ber</translation>
    </message>
    <message>
        <source>&amp;Home Page</source>
        <translation>&amp;Homepage</translation>
    </message>
    <message>
        <source>&amp;Report a Problem</source>
        <translation>&amp;Problem melden</translation>
    </message>
    <message>
        <source>Dial the selected connection, or hang it up</source>
        <translation>Die gewählte Verbindung herstellen oder trennen</translation>
    </message>
    <message>
        <source>Create a new connection (a pppd peer)</source>
        <translation>Eine neue Verbindung anlegen (einen pppd-Peer)</translation>
    </message>
    <message>
        <source>Delete the selected connection with its peer file</source>
        <translation>Die gewählte Verbindung mit ihrer Peer-Datei löschen</translation>
    </message>
    <message>
        <source>Rename the selected connection</source>
        <translation>Die gewählte Verbindung umbenennen</translation>
    </message>
    <message>
        <source>Device, speed, phone number and user of the connection</source>
        <translation>Gerät, Geschwindigkeit, Telefonnummer und Benutzer der Verbindung</translation>
    </message>
    <message>
        <source>Login, time-outs, phone list, schedule, sounds and programs</source>
        <translation>Anmeldung, Zeitlimits, Telefonnummern, Zeitplan, Klänge und Programme</translation>
    </message>
    <message>
        <source>Online time of the connection</source>
        <translation>Onlinezeit der Verbindung</translation>
    </message>
    <message>
        <source>Dial-Up Server: Linux offers no dial-up server for Dialvane to start</source>
        <translation>Einwahlserver: Linux bietet keinen Einwahlserver, den Dialvane starten könnte</translation>
    </message>
    <message>
        <source>Its NetworkManager connection profile is deleted</source>
        <translation>Ihr NetworkManager-Verbindungsprofil wird gelöscht</translation>
    </message>
    <message>
        <source>Its peer file %1 is deleted</source>
        <translation>Ihre Peer-Datei %1 wird gelöscht</translation>
    </message>
    <message>
        <source>Its peer file %1 and its chat script %2 are deleted</source>
        <translation>Ihre Peer-Datei %1 und ihr Chat-Skript %2 werden gelöscht</translation>
    </message>
    <message>
        <source>Delete the connection &quot;%1&quot;?

%2, and so are its settings, schedule and statistics in Dialvane.

Are you sure?</source>
        <translation>Die Verbindung „%1“ löschen?

%2, ebenso ihre Einstellungen, ihr Zeitplan und ihre Statistik in Dialvane.

Sind Sie sicher?</translation>
    </message>
    <message>
        <source>Confirmation</source>
        <translation>Bestätigung</translation>
    </message>
    <message>
        <source>Dialing</source>
        <comment>page</comment>
        <translation>Einwahl</translation>
    </message>
    <message>
        <source>Dialing</source>
        <comment>state</comment>
        <translation>Wählt</translation>
    </message>
</context>
<context>
    <name>TOptionsForm</name>
    <message>
        <source>Not a regular file</source>
        <translation>Keine reguläre Datei</translation>
    </message>
    <message>
        <source>Options</source>
        <translation>Optionen</translation>
    </message>
    <message>
        <source>OnLine &lt;Ftp Server is Enabled&gt;</source>
        <translation>Online &lt;FTP-Server ist eingeschaltet&gt;</translation>
    </message>
    <message>
        <source>OffLine &lt;Ftp Server is Disabled&gt;</source>
        <translation>Offline &lt;FTP-Server ist ausgeschaltet&gt;</translation>
    </message>
    <message>
        <source>Off &lt;Plain FTP only&gt;</source>
        <translation>Aus &lt;Nur einfaches FTP&gt;</translation>
    </message>
    <message>
        <source>Offered &lt;Clients may use TLS&gt;</source>
        <translation>Angeboten &lt;Clients dürfen TLS nutzen&gt;</translation>
    </message>
    <message>
        <source>Required &lt;Clients must use TLS&gt;</source>
        <translation>Erforderlich &lt;Clients müssen TLS nutzen&gt;</translation>
    </message>
    <message>
        <source>Empty: a self-signed certificate</source>
        <translation>Leer: ein selbstsigniertes Zertifikat</translation>
    </message>
    <message>
        <source>Choose the certificate file (PEM)</source>
        <translation>Zertifikatsdatei wählen (PEM)</translation>
    </message>
    <message>
        <source>Empty: the self-signed certificate&apos;s key</source>
        <translation>Leer: der Schlüssel des selbstsignierten Zertifikats</translation>
    </message>
    <message>
        <source>Choose the private key file (PEM)</source>
        <translation>Datei des privaten Schlüssels wählen (PEM)</translation>
    </message>
    <message>
        <source>Choose the directory</source>
        <translation>Verzeichnis wählen</translation>
    </message>
    <message>
        <source>Full</source>
        <translation>Voll</translation>
    </message>
    <message>
        <source>Read Only</source>
        <translation>Nur lesen</translation>
    </message>
    <message>
        <source>Full Log &lt;Stored into file&gt;</source>
        <translation>Vollständig &lt;In Datei gespeichert&gt;</translation>
    </message>
    <message>
        <source>Session Log &lt;Without saving&gt;</source>
        <translation>Sitzung &lt;Ohne Speichern&gt;</translation>
    </message>
    <message>
        <source>Automatic (NetworkManager when it answers, else pppd)</source>
        <translation>Automatisch (NetworkManager, wenn er antwortet, sonst pppd)</translation>
    </message>
    <message>
        <source>pppd peers</source>
        <translation>pppd-Peers</translation>
    </message>
    <message>
        <source>NetworkManager</source>
        <translation>NetworkManager</translation>
    </message>
    <message>
        <source>In use: </source>
        <translation>In Gebrauch: </translation>
    </message>
    <message>
        <source> Login </source>
        <translation> Anmeldung </translation>
    </message>
    <message>
        <source>&amp;User Name:</source>
        <translation>&amp;Benutzername:</translation>
    </message>
    <message>
        <source>&amp;Password:</source>
        <translation>&amp;Passwort:</translation>
    </message>
    <message>
        <source>Ftp Po&amp;rt:</source>
        <translation>FTP-Po&amp;rt:</translation>
    </message>
    <message>
        <source>&amp;State:</source>
        <translation>&amp;Zustand:</translation>
    </message>
    <message>
        <source> Security </source>
        <translation> Sicherheit </translation>
    </message>
    <message>
        <source>&amp;TLS:</source>
        <translation>&amp;TLS:</translation>
    </message>
    <message>
        <source>Cert&amp;ificate:</source>
        <translation>Zert&amp;ifikat:</translation>
    </message>
    <message>
        <source>Private &amp;Key:</source>
        <translation>Privater &amp;Schlüssel:</translation>
    </message>
    <message>
        <source>Fi&amp;ngerprint:</source>
        <translation>Fi&amp;ngerabdruck:</translation>
    </message>
    <message>
        <source> Ftp Directory </source>
        <translation> FTP-Verzeichnis </translation>
    </message>
    <message>
        <source>&amp;Directory:</source>
        <translation>&amp;Verzeichnis:</translation>
    </message>
    <message>
        <source>&amp;Access:</source>
        <translation>Zu&amp;griff:</translation>
    </message>
    <message>
        <source> Server Log </source>
        <translation> Serverprotokoll </translation>
    </message>
    <message>
        <source>&amp;Log Type:</source>
        <translation>Protokoll&amp;führung:</translation>
    </message>
    <message>
        <source>Sho&amp;w Last:</source>
        <translation>Nur die &amp;letzten</translation>
    </message>
    <message>
        <source>Lines Only.</source>
        <translation>Zeilen zeigen.</translation>
    </message>
    <message>
        <source>Cl&amp;ear Ftp Server Log</source>
        <translation>FTP-Server-Protokoll l&amp;eeren</translation>
    </message>
    <message>
        <source>Empties the log page and deletes the log file, at once</source>
        <translation>Leert die Protokollseite und löscht die Protokolldatei, sofort</translation>
    </message>
    <message>
        <source>Allows ftp access to your computer</source>
        <translation>Erlaubt FTP-Zugriff auf Ihren Computer</translation>
    </message>
    <message>
        <source>Ftp Server</source>
        <translation>FTP-Server</translation>
    </message>
    <message>
        <source> Remote Access </source>
        <translation> Fernzugriff </translation>
    </message>
    <message>
        <source>&amp;Backend:</source>
        <translation>&amp;Backend:</translation>
    </message>
    <message>
        <source>Dials pppd peers or NetworkManager connections</source>
        <translation>Wählt pppd-Peers oder NetworkManager-Verbindungen</translation>
    </message>
    <message>
        <source>A change takes effect at the next start of Dialvane.</source>
        <translation>Eine Änderung wirkt beim nächsten Start von Dialvane.</translation>
    </message>
    <message>
        <source>Show desktop &amp;notifications</source>
        <translation>Desktop-Be&amp;nachrichtigungen zeigen</translation>
    </message>
    <message>
        <source>Connected, dropped, redialing, errors and the FTP server&apos;s start</source>
        <translation>Verbunden, abgebrochen, Neuwahl, Fehler und der Start des FTP-Servers</translation>
    </message>
    <message>
        <source>Connections</source>
        <translation>Verbindungen</translation>
    </message>
    <message>
        <source>&amp;Ok</source>
        <translation>&amp;OK</translation>
    </message>
    <message>
        <source>&amp;Cancel</source>
        <translation>&amp;Abbrechen</translation>
    </message>
    <message>
        <source>Ftp Directory</source>
        <translation>FTP-Verzeichnis</translation>
    </message>
    <message>
        <source>PEM files (*.pem *.crt *.cer *.key);;All files (*)</source>
        <translation>PEM-Dateien (*.pem *.crt *.cer *.key);;Alle Dateien (*)</translation>
    </message>
    <message>
        <source>Certificate File</source>
        <translation>Zertifikatsdatei</translation>
    </message>
    <message>
        <source>Private Key File</source>
        <translation>Datei des privaten Schlüssels</translation>
    </message>
    <message>
        <source>Self-signed, made when the server starts with TLS</source>
        <translation>Selbstsigniert, erzeugt, wenn der Server mit TLS startet</translation>
    </message>
    <message>
        <source>The self-signed certificate cannot be used</source>
        <translation>Das selbstsignierte Zertifikat ist nicht verwendbar</translation>
    </message>
    <message>
        <source>Name both the certificate and its key</source>
        <translation>Geben Sie das Zertifikat und seinen Schlüssel an</translation>
    </message>
    <message>
        <source>The certificate and key cannot be used</source>
        <translation>Zertifikat und Schlüssel sind nicht verwendbar</translation>
    </message>
    <message>
        <source>SHA-256 fingerprint, as clients show it:
%1
%2</source>
        <translation>SHA-256-Fingerabdruck, wie Clients ihn zeigen:
%1
%2</translation>
    </message>
    <message>
        <source>Name both the certificate file and its key file, or neither for a self-signed certificate.</source>
        <translation>Geben Sie die Zertifikatsdatei und ihre Schlüsseldatei an, oder keine von beiden für ein selbstsigniertes Zertifikat.</translation>
    </message>
    <message>
        <source>The certificate file &quot;%1&quot; cannot be read: %2.</source>
        <translation>Die Zertifikatsdatei „%1“ kann nicht gelesen werden: %2.</translation>
    </message>
    <message>
        <source>The key file &quot;%1&quot; cannot be read: %2.</source>
        <translation>Die Schlüsseldatei „%1“ kann nicht gelesen werden: %2.</translation>
    </message>
    <message>
        <source>

Both files must be in PEM form, and the key must belong to the certificate.</source>
        <translation>

Beide Dateien müssen im PEM-Format sein, und der Schlüssel muss zum Zertifikat gehören.</translation>
    </message>
    <message>
        <source>The stored value &quot;%1&quot; is not valid here; the default is shown, and OK stores it.</source>
        <translation>Der gespeicherte Wert „%1“ ist hier ungültig; der Standardwert wird gezeigt, und OK speichert ihn.</translation>
    </message>
    <message>
        <source>Stored values that are not valid are shown as their defaults (OK stores them so): </source>
        <translation>Ungültige gespeicherte Werte werden als Standardwerte gezeigt (OK speichert sie so): </translation>
    </message>
    <message>
        <source>The FTP server was not started. %1</source>
        <translation>Der FTP-Server wurde nicht gestartet. %1</translation>
    </message>
    <message>
        <source>the FTP directory</source>
        <translation>das FTP-Verzeichnis</translation>
    </message>
    <message>
        <source>Anyone who can reach this computer</source>
        <translation>Jeder, der diesen Computer erreicht,</translation>
    </message>
    <message>
        <source>Anyone who can reach this computer and knows the password</source>
        <translation>Jeder, der diesen Computer erreicht und das Passwort kennt,</translation>
    </message>
    <message>
        <source>Confirmation</source>
        <translation>Bestätigung</translation>
    </message>
    <message>
        <source>%1 may log in and change files in %2. Go on?</source>
        <translation>%1 kann sich anmelden und Dateien in %2 ändern. Fortfahren?</translation>
    </message>
    <message>
        <source>Clear Ftp Server Log?</source>
        <translation>FTP-Server-Protokoll leeren?</translation>
    </message>
</context>
<context>
    <name>TPeerEntryDialog</name>
    <message>
        <source>New Connection</source>
        <translation>Neue Verbindung</translation>
    </message>
    <message>
        <source>%1 Properties</source>
        <translation>Eigenschaften von %1</translation>
    </message>
    <message>
        <source>&amp;Entry name:</source>
        <translation>&amp;Name der Verbindung:</translation>
    </message>
    <message>
        <source>&amp;Device:</source>
        <translation>&amp;Gerät:</translation>
    </message>
    <message>
        <source>&amp;Speed:</source>
        <translation>Ge&amp;schwindigkeit:</translation>
    </message>
    <message>
        <source>&amp;Phone number:</source>
        <translation>&amp;Telefonnummer:</translation>
    </message>
    <message>
        <source>&amp;User name:</source>
        <translation>&amp;Benutzername:</translation>
    </message>
    <message>
        <source>&amp;Further pppd options:</source>
        <translation>&amp;Weitere pppd-Optionen:</translation>
    </message>
    <message>
        <source>&amp;OK</source>
        <translation>&amp;OK</translation>
    </message>
    <message>
        <source>&amp;Cancel</source>
        <translation>&amp;Abbrechen</translation>
    </message>
    <message>
        <source>The peers directory %1 is not writable for you, so connections cannot be created or changed here. Ask your administrator, or run Dialvane with a peers directory of your own (setting &quot;PeersDir&quot;).</source>
        <translation>Das Peer-Verzeichnis %1 ist für Sie nicht beschreibbar, daher können hier keine Verbindungen angelegt oder geändert werden. Fragen Sie Ihre Systemverwaltung, oder starten Sie Dialvane mit einem eigenen Peer-Verzeichnis (Einstellung „PeersDir“).</translation>
    </message>
    <message>
        <source>&quot;%1&quot; cannot be the name of a connection.</source>
        <translation>„%1“ kann nicht der Name einer Verbindung sein.</translation>
    </message>
    <message>
        <source>A connection named &quot;%1&quot; exists already.</source>
        <translation>Eine Verbindung namens „%1“ gibt es bereits.</translation>
    </message>
    <message>
        <source>The speed must be a number of bits per second.</source>
        <translation>Die Geschwindigkeit muss eine Zahl in Bit pro Sekunde sein.</translation>
    </message>
    <message>
        <source>&quot;%1&quot; is not a phone number.</source>
        <translation>„%1“ ist keine Telefonnummer.</translation>
    </message>
    <message>
        <source>The connection could not be saved: %1</source>
        <translation>Die Verbindung konnte nicht gespeichert werden: %1</translation>
    </message>
</context>
<context>
    <name>TServiceActions</name>
    <message>
        <source>&amp;Web</source>
        <translation>&amp;Web</translation>
    </message>
    <message>
        <source>&amp;Help</source>
        <translation>&amp;Hilfe</translation>
    </message>
</context>
</TS>
