// What kind of build this is, at the top of the view (a released build shows none).
export default function Ribbons({ appInfo }) {
  if (!appInfo?.fixtures && !appInfo?.staging) return null;
  return (
    <div className="ribbons">
      {appInfo.fixtures ? (
        <p className="ribbon">
          <b>Sample data</b> This build shows a fictional catalog and a fictional account, not the live shop.
        </p>
      ) : null}
      {appInfo.staging ? (
        <p className="ribbon ribbon-warn">
          <b>Private staging</b> Test shop only. Live purchases are unchanged.
        </p>
      ) : null}
    </div>
  );
}
